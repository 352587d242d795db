# Asset tables: a folder of web assets becomes a brotli-compressed table
# linked into a program. rilo_asset_table(<target> <dir>) builds a static
# library that defines rilo::platform::embedded_asset_table().
function(rilo_asset_table target dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${dir}/*")
  set(out_dir ${CMAKE_BINARY_DIR}/generated/assets/${target})
  add_custom_command(
    OUTPUT ${out_dir}/table.cpp ${out_dir}/blob.bin
    COMMAND rilo-asset-pack ${dir} ${out_dir}/blob.bin ${out_dir}/table.cpp
    DEPENDS rilo-asset-pack ${files}
    COMMENT "Packing assets of ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out_dir}/table.cpp)
  target_link_libraries(${target} PUBLIC rilo_platform)
endfunction()
