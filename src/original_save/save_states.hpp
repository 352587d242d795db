#pragma once
// Shared state: one save registry for originals and one for exports. Each
// holds its SaveRegistry behind a reference count and a poisonable mutex;
// the expiry threads keep only weak references, so they never keep a
// registry alive. Never lock both registries at once.

#include <memory>

#include "common/guarded.hpp"
#include "original_save/save_registry.hpp"

namespace rilo::original_save {

using SharedSaveRegistry = std::shared_ptr<Guarded<SaveRegistry>>;

struct SaveRegistryState {
  SharedSaveRegistry registry = std::make_shared<Guarded<SaveRegistry>>();
};

struct OriginalSaves : SaveRegistryState {};
struct ExportSaves : SaveRegistryState {};

}  // namespace rilo::original_save
