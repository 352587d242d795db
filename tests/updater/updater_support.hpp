#pragma once
// What the updater tests share: keys and signatures made by the minisign
// tool, update archives written with libarchive, and a release server over
// HTTPS on 127.0.0.1.

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/bytes.hpp"
#include "support/https_server.hpp"
#include "support/testing.hpp"
#include "updater/service.hpp"

namespace rilo::testing {

// Runs a command line through the shell; true when it exits with 0.
inline bool shell(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// A key pair made by `minisign -G` without a password.
struct MinisignKey {
  std::string public_file;
  std::string secret_file;

  static MinisignKey make(const std::string& dir, const std::string& name) {
    MinisignKey key{dir + "/" + name + ".pub", dir + "/" + name + ".key"};
    EXPECT_TRUE(
        shell("minisign -G -W -f -p " + shell_quoted(key.public_file) + " -s " + shell_quoted(key.secret_file)));
    return key;
  }
  // The updater setting: the public key file, base64-encoded.
  std::string setting() const { return base64_encode(as_bytes(read_file(public_file))); }

  // The .minisig text for file; legacy signs the file itself ("Ed").
  std::string sign(const std::string& file, const std::string& trusted_comment, bool legacy = false) const {
    std::string out = file + ".minisig";
    EXPECT_TRUE(shell(std::string("minisign -S") + (legacy ? " -l" : "") + " -s " + shell_quoted(secret_file) + " -m " +
                      shell_quoted(file) + " -t " + shell_quoted(trusted_comment) + " -x " + shell_quoted(out)));
    return read_file(out);
  }
};

struct ArchiveEntry {
  std::string path;
  mode_t type = AE_IFREG;
  std::string contents;  // regular files
  std::string target;    // links (symbolic, or hard with hard_link)
  mode_t mode = 0644;
  bool hard_link = false;
};

// Writes a .tar.gz (pax) holding the entries in order.
inline void write_archive(const std::string& path, const std::vector<ArchiveEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    if (e.hard_link) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.target.c_str());
      archive_entry_set_size(entry, 0);
    } else {
      archive_entry_set_filetype(entry, e.type);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.target.c_str());
      if (e.type == AE_IFCHR || e.type == AE_IFBLK) archive_entry_set_rdev(entry, makedev(1, 3));
      archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.contents.size()) : 0);
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (!e.hard_link && e.type == AE_IFREG && !e.contents.empty()) {
      ASSERT_EQ(archive_write_data(a, e.contents.data(), e.contents.size()),
                static_cast<la_ssize_t>(e.contents.size()));
    }
    archive_entry_free(entry);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// The program of a test release: a script that prints its version.
inline std::string program_script(const std::string& version) { return "#!/bin/sh\necho " + version + "\n"; }

// The entries of a well-formed release: program, licence, desktop entry and
// a link inside the tree.
inline std::vector<ArchiveEntry> release_entries(const std::string& version) {
  std::string top = "rilo-desktop-" + version + "/";
  return {
      {top, AE_IFDIR, "", "", 0755},
      {top + "bin/", AE_IFDIR, "", "", 0755},
      {top + "bin/rilo-desktop", AE_IFREG, program_script(version), "", 0755},
      {top + "share/doc/rilo-desktop/LICENSE", AE_IFREG, "licence of " + version + "\n", "", 0644},
      {top + "share/applications/example.rilo.desktop.desktop", AE_IFREG,
       "[Desktop Entry]\nName=Rilo\nExec=rilo-desktop\n", "", 0644},
      {top + "share/doc/rilo-desktop/program", AE_IFLNK, "", "../../../bin/rilo-desktop"},
      {top + "install.sh", AE_IFREG, "#!/bin/sh\nexit 0\n", "", 0755},
  };
}

// The names in a folder, sorted; empty when it does not exist.
inline std::vector<std::string> dir_names(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Every path under a folder (links not followed), sorted, each with its kind
// and, for files, contents: "bin/rilo-desktop=#!/bin/sh...", "bin/", "x->target".
// A root that is a link is followed.
inline std::vector<std::string> tree_listing(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> items;
  std::error_code ec;
  const fs::path base(root);
  for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string relative = it->path().lexically_relative(base).string();
    if (it->is_symlink())
      items.push_back(relative + "->" + fs::read_symlink(it->path()).string());
    else if (it->is_directory())
      items.push_back(relative + "/");
    else
      items.push_back(relative + "=" + read_file(it->path()));
  }
  std::sort(items.begin(), items.end());
  return items;
}

// Runs a program and returns what it printed (first line), or "" when it
// could not run or failed.
inline std::string run_program(const std::string& path) {
  std::string out;
  FILE* pipe = ::popen((shell_quoted(path) + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Serves a manifest and release files on 127.0.0.1; each path answers with
// the handler it was given (or 404).
class ReleaseServer {
 public:
  explicit ReleaseServer(const TestCertificate& certificate)
      : server_(certificate, [this](const ServerRequest& request, ServerConnection& connection) {
          HttpsServer::Handler handler;
          {
            std::lock_guard lock(mutex_);
            std::string path = request.target.substr(0, request.target.find('?'));
            auto it = routes_.find(path);
            if (it != routes_.end()) handler = it->second;
          }
          if (handler)
            handler(request, connection);
          else
            connection.respond(404, "not found", "text/plain");
        }) {}

  void route(const std::string& path, HttpsServer::Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
  }
  void serve(const std::string& path, std::string body, std::string type = "application/octet-stream") {
    route(path, [body = std::move(body), type = std::move(type)](const ServerRequest&, ServerConnection& c) {
      c.respond(200, body, type);
    });
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<ServerRequest> requests() const { return server_.requests(); }

 private:
  std::mutex mutex_;
  std::map<std::string, HttpsServer::Handler> routes_;
  HttpsServer server_;
};

inline Json manifest_json(const std::string& version, const std::string& url, const std::string& minisig,
                          const std::string& target = std::string(updater::current_target())) {
  return Json{{"version", version},
              {"notes", "Release " + version},
              {"pub_date", "2026-03-01T12:00:00Z"},
              {"platforms", Json{{target, Json{{"url", url}, {"signature", base64_encode(as_bytes(minisig))}}}}}};
}

}  // namespace rilo::testing
