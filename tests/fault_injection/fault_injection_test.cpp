// File-system failures injected into a real rilo-headless process (the
// rilo-fault-shim library, see fault_shim.c) while it saves originals and
// exports, writes direct exports, saves and loads workspaces and scans its
// save journal. Each case fails one call (the Nth call of that kind on a
// path; a few cases a second one too) and checks:
//   - the exact answer the web client gets;
//   - that the fault really happened (the shim's log);
//   - that nothing half-written sits under a name the user sees;
//   - that every staging file left beside a destination is one the journal
//     can prove (a record naming that very file in that very folder);
//   - that the next operation works: in the same process, or, where the
//     failure left a journal record that blocks saves for the rest of the
//     run, after the next start has cleaned up.
// An interrupted call (EINTR) is retried: those cases must succeed as if
// nothing had happened.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/config.hpp"
#include "original_save/headless_save_support.hpp"
#include "original_save/recovery.hpp"

namespace rilo {
namespace {

using testing::list_dir;
using testing::path_exists;
using testing::read_file;
using testing::SaveDriver;
using testing::staging_files;
using testing::TempDir;
using namespace core;
using namespace original_save;

// One planned failure: the nth call of a kind whose path matches.
struct Fault {
  const char* call;
  const char* path;  // shell pattern for the absolute path
  const char* error;
  int nth = 1;
  int times = 1;
};

std::string describe(const Fault& fault) {
  return std::string(fault.call) + " #" + std::to_string(fault.nth) + " on " + fault.path + " " + fault.error;
}

// The variables that load the shim with this plan (and a second failure)
// into the process.
std::vector<std::string> fault_environment(const Fault& fault, const std::optional<Fault>& also,
                                           const std::string& log) {
  std::vector<std::string> env = {std::string("LD_PRELOAD=") + RILO_FAULT_SHIM, "RILO_FAULT_LOG=" + log};
  auto plan = [&env](const Fault& f, const std::string& suffix) {
    env.push_back("RILO_FAULT_CALL" + suffix + "=" + f.call);
    env.push_back("RILO_FAULT_PATH" + suffix + "=" + f.path);
    env.push_back("RILO_FAULT_ERRNO" + suffix + "=" + f.error);
    env.push_back("RILO_FAULT_NTH" + suffix + "=" + std::to_string(f.nth));
    env.push_back("RILO_FAULT_TIMES" + suffix + "=" + std::to_string(f.times));
  };
  plan(fault, "");
  if (also) plan(*also, "_2");
#if defined(__SANITIZE_ADDRESS__)
  // The shim comes before the sanitizer's runtime in the library order.
  const char* options = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (options ? std::string(options) + ":" : "") +
                "verify_asan_link_order=0");
#endif
  return env;
}

// text with every "{name}" replaced by its value.
std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values)
    for (auto at = text.find("{" + name + "}"); at != std::string::npos; at = text.find("{" + name + "}", at))
      text.replace(at, name.size() + 2, value);
  return text;
}

std::string real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string out = resolved ? resolved : path;
  std::free(resolved);
  return out;
}

// The failures the shim injected, one line each.
std::vector<std::string> injected(const std::string& log) {
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The staging files in folder that no journal record proves: a record in
// journal named after the file, naming this folder and this very file.
std::vector<std::string> unproven_staging(const std::string& folder, const std::string& journal) {
  std::vector<std::string> unproven;
  for (const auto& name : staging_files(folder)) {
    struct stat file {
    }, dir{};
    auto record = parse_record(read_file(journal + "/" + name + ".json"));
    bool proven = record && ::lstat((folder + "/" + name).c_str(), &file) == 0 && ::stat(folder.c_str(), &dir) == 0 &&
                  record->temporary == name && record->parent == real_path(folder) &&
                  FileIdentity{record->file_device, record->file_inode} == identity_of(file) &&
                  FileIdentity{record->parent_device, record->parent_inode} == identity_of(dir);
    if (!proven) unproven.push_back(name);
  }
  return unproven;
}

// The error text of an answer line (a message, or a structured error's
// message), or nullopt for a success.
std::optional<std::string> error_of(const Json& answer) {
  if (!answer.contains("err")) return std::nullopt;
  const Json& err = answer["err"];
  if (err.is_object()) return err.value("message", err.dump());
  return err.is_string() ? err.get<std::string>() : err.dump();
}

class FaultTest : public ::testing::Test {
 protected:
  // A process with the fault (and a second one) planned, up to the end of
  // its start-up.
  std::unique_ptr<SaveDriver> start(const Fault& fault, std::vector<std::string> args = {},
                                    const std::optional<Fault>& also = std::nullopt) {
    auto driver = std::make_unique<SaveDriver>(home.path(), fault_environment(fault, also, log), std::move(args));
    driver->started();
    return driver;
  }

  // Checks that the faults happened exactly as planned.
  void expect_injected(const Fault& fault, const std::optional<Fault>& also = std::nullopt) {
    auto lines = injected(log);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(fault.times + (also ? also->times : 0))) << describe(fault);
    for (const auto& line : lines) {
      bool planned = line.starts_with(std::string(fault.call) + " " + fault.error + " ") ||
                     (also && line.starts_with(std::string(also->call) + " " + also->error + " "));
      EXPECT_TRUE(planned) << line;
    }
  }

  // The application data folder of the headless host (made if missing).
  std::string data_folder() const {
    std::string folder = home.path() + "/data/" + Config::from_build_settings().setting("PRODUCTION_IDENTIFIER");
    std::filesystem::create_directories(folder);
    return folder;
  }

  TempDir home;
  TempDir files;
  std::string log = files / "faults.log";
};

// ---- Save sessions: originals and exports ----------------------------------

struct SaveCase {
  const char* name;
  const char* kind;  // "original" or "export"
  Fault fault;
  // nullopt: the save succeeds. "{saved}", "{staging}" and "{record}" stand
  // for the paths of the destination, the staging file and its record.
  std::optional<std::string> message;
  bool published = false;  // the file is in place despite the failure
  bool blocks = false;     // a retained record blocks saves of this kind until the next start
  std::optional<Fault> also = std::nullopt;
};

void PrintTo(const SaveCase& c, std::ostream* out) { *out << c.name; }

class SaveSessionFaults : public FaultTest, public ::testing::WithParamInterface<SaveCase> {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0); }

  // begin, two chunks, finish; the first failure's answer, or the finish's.
  Json save(SaveDriver& driver, const std::string& kind, const std::string& name, std::string* session) {
    const std::string prefix = kind == "original" ? "original" : "export";
    Json begun = driver.begin("begin_" + prefix + "_save", name, data, dest + "/" + name);
    if (!begun.contains("ok") || !begun["ok"].is_string()) return begun;
    *session = begun["ok"];
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
      Json written = driver.write("write_" + prefix + "_save", *session, std::string_view(data).substr(at, kChunk));
      if (written.contains("err")) return written;
    }
    return driver.call("finish_" + prefix + "_save", {{"sessionId", *session}});
  }

  static constexpr std::size_t kChunk = 48 * 1024;
  std::string dest = files / "dest";
  std::string data = testing::pattern_bytes(2 * kChunk);
};

TEST_P(SaveSessionFaults, AnswersExactlyAndLeavesNothingUnproven) {
  const SaveCase& c = GetParam();
  auto driver = start(c.fault, {}, c.also);
  const std::string journal = driver->journal(c.kind);
  std::string session;
  Json answer = save(*driver, c.kind, "doc.bin", &session);
  expect_injected(c.fault, c.also);

  // The staging name this save drew, from what is left of it.
  std::string staging;
  if (auto left = staging_files(dest); !left.empty()) staging = left.front();
  if (auto records = list_dir(journal); staging.empty() && !records.empty())
    staging = records.front().substr(0, records.front().size() - 5);
  const std::string staging_path = real_path(dest) + "/" + staging;
  std::optional<std::string> expected;
  if (c.message)
    expected = filled(*c.message, {{"saved", real_path(dest) + "/doc.bin"},
                                   {"staging", staging_path},
                                   {"record", journal + "/" + staging + ".json"}});
  EXPECT_EQ(error_of(answer), expected) << answer;

  const bool in_place = !c.message || c.published;
  if (in_place) {
    EXPECT_TRUE(read_file(dest + "/doc.bin") == data) << "doc.bin differs from what was sent";
  } else {
    EXPECT_FALSE(path_exists(dest + "/doc.bin"));
  }
  // A staging file the journal cannot prove is one the answer named.
  for (const auto& name : unproven_staging(dest, journal))
    EXPECT_NE(expected.value_or("").find(real_path(dest) + "/" + name), std::string::npos) << name;

  if (!session.empty()) {
    const std::string abort = std::string(c.kind) == "original" ? "abort_original_save" : "abandon_export_save";
    driver->call(abort, {{"sessionId", session}});
  }
  std::string next_session;
  if (c.blocks) {
    // The retained record blocks saves of this kind until the next start
    // has cleaned up after it.
    const std::string begin = std::string("begin_") + c.kind + "_save";
    Json refused = driver->call(begin, {{"name", "x"}, {"sha256", testing::sha_of("x")}, {"byteLength", 1}});
    const std::string retained =
        "Partial cleanup could not complete. Recovery record retained at " + journal + "/" + staging + ".json";
    EXPECT_NE(refused.value("err", "").find(retained), std::string::npos) << refused;
    driver.reset();
    SaveDriver next(home.path());
    next.started();
    EXPECT_TRUE(next.recovery_events().empty());
    EXPECT_EQ(list_dir(journal), std::vector<std::string>{});
    Json again = save(next, c.kind, "next.bin", &next_session);
    EXPECT_EQ(again["ok"], dest + "/next.bin") << again;
  } else {
    Json again = save(*driver, c.kind, "next.bin", &next_session);
    EXPECT_EQ(again["ok"], dest + "/next.bin") << again;
    EXPECT_EQ(list_dir(journal), std::vector<std::string>{});
  }
  // Everything is settled afterwards.
  EXPECT_TRUE(read_file(dest + "/next.bin") == data) << "next.bin differs from what was sent";
  for (const auto& name : staging_files(dest))
    EXPECT_NE(expected.value_or("").find(real_path(dest) + "/" + name), std::string::npos) << name;
  if (in_place) {
    EXPECT_TRUE(read_file(dest + "/doc.bin") == data) << "doc.bin changed";
  }
}

constexpr const char* kStaging = "*/dest/.rilo-original-*.part";
constexpr const char* kDest = "*/dest";
constexpr const char* kOriginalRecord = "*/original-save-recovery-v1/.rilo-original-*.part.json";
constexpr const char* kOriginalJournal = "*/original-save-recovery-v1";
constexpr const char* kExportRecord = "*/export-save-recovery-v1/.rilo-original-*.part.json";

INSTANTIATE_TEST_SUITE_P(
    Table, SaveSessionFaults,
    ::testing::Values(
        // Staging: the staging file and its journal record.
        SaveCase{"StagingCreate",
                 "original",
                 {"openat", kStaging, "EDQUOT"},
                 "Could not stage the original in the chosen directory."},
        SaveCase{"RecordCreate",
                 "original",
                 {"openat", kOriginalRecord, "ENOSPC"},
                 "Original recovery record could not be created."},
        SaveCase{"RecordWrite",
                 "original",
                 {"write", kOriginalRecord, "ENOSPC"},
                 "Original recovery record could not be written."},
        SaveCase{"RecordFlush",
                 "original",
                 {"fdatasync", kOriginalRecord, "EIO"},
                 "Original recovery record could not be persisted."},
        // The journal folder is opened once by the start-up scan, then for
        // the flush after the record.
        SaveCase{"JournalOpen",
                 "original",
                 {"openat", kOriginalJournal, "EIO", 2},
                 "The chosen save directory is unavailable."},
        SaveCase{"JournalFlush",
                 "original",
                 {"fsync", kOriginalJournal, "EIO"},
                 "Original recovery directory could not be persisted."},
        SaveCase{"ExportFreeSpace",
                 "export",
                 {"fstatvfs", kDest, "EIO"},
                 "The export destination's available space could not be checked."},
        SaveCase{"ExportRecordWrite",
                 "export",
                 {"write", kExportRecord, "EDQUOT"},
                 "Original recovery record could not be written."},
        // Chunks.
        SaveCase{"ChunkWrite", "original", {"write", kStaging, "ENOSPC", 2}, "Could not write the original."},
        SaveCase{"ExportChunkWrite", "export", {"write", kStaging, "EDQUOT"}, "Could not write the original."},
        // Finish.
        SaveCase{"FinishFlush", "original", {"fdatasync", kStaging, "EIO"}, "Could not finish writing the original."},
        SaveCase{"FinishReopenDirectory",
                 "original",
                 {"openat", kDest, "EIO", 2},
                 "The chosen save directory is unavailable."},
        SaveCase{"FinishLink",
                 "original",
                 {"linkat", "*/dest/doc.bin", "EIO"},
                 "The original could not be saved to this destination. Choose it again."},
        SaveCase{"FinishLinkNoSpace",
                 "export",
                 {"linkat", "*/dest/doc.bin", "ENOSPC"},
                 "The original could not be saved to this destination. Choose it again."},
        SaveCase{"FinishDirectoryFlush",
                 "original",
                 {"fsync", kDest, "EIO"},
                 "Original saved, but directory durability could not be confirmed.",
                 true},
        // Removing the staging file fails too.
        SaveCase{"RecordCreateStagingKept",
                 "original",
                 {"openat", kOriginalRecord, "ENOSPC"},
                 "Original recovery record could not be created. Empty staging file needs recovery: {staging}",
                 false,
                 false,
                 Fault{"unlinkat", kStaging, "EIO"}},
        SaveCase{"ChunkWriteCleanup",
                 "original",
                 {"write", kStaging, "ENOSPC"},
                 "Could not write the original. Partial cleanup could not complete. Recovery record retained at "
                 "{record}",
                 false,
                 true,
                 Fault{"unlinkat", kStaging, "EIO", 1, 2}},
        SaveCase{"FinishCleanup",
                 "export",
                 {"unlinkat", kStaging, "EIO", 1, 2},
                 "Original saved at {saved}. Partial cleanup could not complete. Recovery record retained at "
                 "{record}",
                 true,
                 true},
        // Interrupted calls are retried.
        SaveCase{"InterruptedCleanup", "original", {"unlinkat", kStaging, "EINTR", 1, 3}, std::nullopt},
        SaveCase{"InterruptedStagingCreate", "original", {"openat", kStaging, "EINTR", 1, 3}, std::nullopt},
        SaveCase{"InterruptedChunkWrite", "original", {"write", kStaging, "EINTR", 1, 3}, std::nullopt},
        SaveCase{"InterruptedFlush", "original", {"fdatasync", kStaging, "EINTR", 1, 3}, std::nullopt},
        SaveCase{"InterruptedDirectoryFlush", "export", {"fsync", kDest, "EINTR", 1, 3}, std::nullopt},
        SaveCase{"InterruptedFreeSpace", "export", {"fstatvfs", kDest, "EINTR", 1, 3}, std::nullopt},
        SaveCase{"InterruptedLink", "original", {"linkat", "*/dest/doc.bin", "EINTR", 1, 3}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Direct exports --------------------------------------------------------

struct ExportCase {
  const char* name;
  const char* command;  // "export_text" or "export_binary"
  Fault fault;
  std::optional<std::string> message;
};
void PrintTo(const ExportCase& c, std::ostream* out) { *out << c.name; }

class DirectExportFaults : public FaultTest, public ::testing::WithParamInterface<ExportCase> {
 protected:
  Json export_once(SaveDriver& driver, const std::string& command) {
    if (command == "export_text") return driver.call(command, {{"name", "notes.txt"}, {"content", content}});
    Json id = 1000 + next_id_++;
    driver.process().send(Json{{"id", id},
                               {"cmd", command},
                               {"args", {{"name", "notes.txt"}}},
                               {"binary", {{"bytes", base64_encode(as_bytes(content))}}}});
    return driver.process().answer(id);
  }

  std::string folder() const { return home.path() + "/Downloads/Rilo exports"; }
  // Text, so that both commands can carry it.
  std::string content = [] {
    std::string text;
    for (int line = 0; text.size() < 200 * 1024; ++line) text += "Zeile " + std::to_string(line) + " \u00fc\n";
    return text;
  }();
  int next_id_ = 0;
};

TEST_P(DirectExportFaults, AnswersExactlyAndLeavesNoPartialFile) {
  const ExportCase& c = GetParam();
  auto driver = start(c.fault);
  Json answer = export_once(*driver, c.command);
  expect_injected(c.fault);
  EXPECT_EQ(error_of(answer), c.message) << answer;
  // Whatever is in the folder is a whole export.
  for (const auto& name : list_dir(folder()))
    EXPECT_TRUE(read_file(folder() + "/" + name) == content) << name << " is not a whole export";
  EXPECT_EQ(list_dir(folder()).size(), c.message ? 0u : 1u);

  Json next = export_once(*driver, c.command);
  ASSERT_TRUE(next.contains("ok") && next["ok"].is_string()) << next;
  EXPECT_TRUE(read_file(next["ok"]) == content) << "the next export is not whole";
}

constexpr const char* kExportFile = "*/Rilo exports/notes*.txt";

INSTANTIATE_TEST_SUITE_P(
    Table, DirectExportFaults,
    ::testing::Values(
        ExportCase{
            "TextCreate", "export_text", {"openat", kExportFile, "EDQUOT"}, "Disk quota exceeded (os error 122)"},
        ExportCase{
            "TextWrite", "export_text", {"write", kExportFile, "ENOSPC"}, "No space left on device (os error 28)"},
        ExportCase{"TextFlush", "export_text", {"fdatasync", kExportFile, "EIO"}, "Input/output error (os error 5)"},
        ExportCase{"BinaryCreate",
                   "export_binary",
                   {"openat", kExportFile, "ENOSPC"},
                   "No space left on device (os error 28)"},
        ExportCase{
            "BinaryWrite", "export_binary", {"write", kExportFile, "EDQUOT"}, "Disk quota exceeded (os error 122)"},
        ExportCase{
            "BinaryFlush", "export_binary", {"fdatasync", kExportFile, "EIO"}, "Input/output error (os error 5)"},
        ExportCase{"InterruptedWrite", "export_text", {"write", kExportFile, "EINTR", 1, 3}, std::nullopt},
        ExportCase{"InterruptedCreate", "export_binary", {"openat", kExportFile, "EINTR", 1, 3}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Workspace saves -------------------------------------------------------

enum class Stored { Nothing, First, Second };

struct WorkspaceCase {
  const char* name;
  const char* scope;  // nullptr: the unscoped sample workspace
  Fault fault;        // counted over two saves in a row: first, then second
  std::optional<std::string> message;
  Stored stored;  // what a load answers after the failure
};
void PrintTo(const WorkspaceCase& c, std::ostream* out) { *out << c.name; }

class WorkspaceSaveFaults : public FaultTest, public ::testing::WithParamInterface<WorkspaceCase> {
 protected:
  Json save(SaveDriver& driver, const std::string& data) {
    Json args = {{"data", data}};
    if (GetParam().scope) args["scope"] = GetParam().scope;
    return driver.call("save_workspace", std::move(args));
  }
  Json load(SaveDriver& driver) {
    Json args = Json::object();
    if (GetParam().scope) args["scope"] = GetParam().scope;
    return driver.call("load_workspace", std::move(args));
  }
  static std::string workspace(int n) {
    return R"({"schemaVersion":1,"tenantId":"t","n":)" + std::to_string(n) + R"(,"pad":")" + std::string(300, 'x') +
           "\"}";
  }
};

TEST_P(WorkspaceSaveFaults, AnswersExactlyAndKeepsAWholeWorkspace) {
  const WorkspaceCase& c = GetParam();
  auto driver = start(c.fault);
  Json first = save(*driver, workspace(1));
  Json answer = first.contains("err") ? first : save(*driver, workspace(2));
  expect_injected(c.fault);
  EXPECT_EQ(error_of(answer), c.message) << answer;

  Json loaded = load(*driver);
  const Json expected = c.stored == Stored::Nothing ? Json(nullptr)
                        : c.stored == Stored::First ? Json(workspace(1))
                                                    : Json(workspace(2));
  EXPECT_EQ(loaded["ok"], expected) << loaded;
  if (!c.scope) {
    // The plain-text backup, when there is one, is a whole workspace too.
    std::string backup = data_folder() + "/sample-workspace-v1.backup.json";
    if (path_exists(backup)) {
      EXPECT_EQ(read_file(backup), workspace(1));
    }
  }

  EXPECT_EQ(save(*driver, workspace(3))["ok"], nullptr);
  EXPECT_EQ(load(*driver)["ok"], workspace(3));
}

constexpr const char* kSamplePending = "*/sample-workspace-v1.pending";
constexpr const char* kSampleFiles = "*/sample-workspace-v1.*";
constexpr const char* kSealedPending = "*/member-workspaces/member-a.sealed.pending";
constexpr const char* kSealedFiles = "*/member-workspaces/member-a.sealed*";
constexpr const char* kMemberFolder = "*/member-workspaces";
constexpr const char* kNoPath = "*";

INSTANTIATE_TEST_SUITE_P(
    Table, WorkspaceSaveFaults,
    ::testing::Values(
        // The sample workspace, in plain text.
        WorkspaceCase{"SampleCreatePending",
                      nullptr,
                      {"openat", kSamplePending, "ENOSPC", 2},
                      "No space left on device (os error 28)",
                      Stored::First},
        WorkspaceCase{"SampleWrite",
                      nullptr,
                      {"write", kSamplePending, "EDQUOT", 2},
                      "Disk quota exceeded (os error 122)",
                      Stored::First},
        WorkspaceCase{"SampleFlush",
                      nullptr,
                      {"fdatasync", kSamplePending, "EIO", 2},
                      "Input/output error (os error 5)",
                      Stored::First},
        WorkspaceCase{"SampleFirstRename",
                      nullptr,
                      {"renameat", kSampleFiles, "EIO", 1},
                      "Input/output error (os error 5)",
                      Stored::Nothing},
        // Second save: the swap with the current file, then the old text to
        // the backup name.
        WorkspaceCase{"SampleSwap",
                      nullptr,
                      {"renameat", kSampleFiles, "EIO", 2},
                      "Input/output error (os error 5)",
                      Stored::First},
        WorkspaceCase{"SampleBackupRename",
                      nullptr,
                      {"renameat", kSampleFiles, "EIO", 3},
                      "Input/output error (os error 5)",
                      Stored::First},
        // Sealed per member.
        WorkspaceCase{"SealedCreatePending",
                      "member-a",
                      {"openat", kSealedPending, "EDQUOT", 2},
                      "Disk quota exceeded (os error 122)",
                      Stored::First},
        // Each sealing writes the header, the ciphertext and the tag.
        WorkspaceCase{"SealedWrite",
                      "member-a",
                      {"write", kSealedPending, "ENOSPC", 5},
                      "No space left on device (os error 28)",
                      Stored::First},
        WorkspaceCase{"SealedFlush",
                      "member-a",
                      {"fdatasync", kSealedPending, "EIO", 2},
                      "Input/output error (os error 5)",
                      Stored::First},
        WorkspaceCase{"SealedSwap",
                      "member-a",
                      {"renameat", kSealedFiles, "EIO", 2},
                      "Input/output error (os error 5)",
                      Stored::First},
        WorkspaceCase{"SealedBackupRename",
                      "member-a",
                      {"renameat", kSealedFiles, "ENOSPC", 3},
                      "No space left on device (os error 28)",
                      Stored::First},
        // The random source: the first save draws the key, then a nonce.
        WorkspaceCase{"KeyRandom",
                      "member-a",
                      {"getrandom", kNoPath, "EIO", 1},
                      "Workspace cache encryption is unavailable.",
                      Stored::Nothing},
        WorkspaceCase{"NonceRandom",
                      "member-a",
                      {"getrandom", kNoPath, "EIO", 3},
                      "Workspace cache encryption is unavailable.",
                      Stored::First},
        // Interrupted calls are retried.
        WorkspaceCase{
            "InterruptedSampleWrite", nullptr, {"write", kSamplePending, "EINTR", 2, 3}, std::nullopt, Stored::Second},
        WorkspaceCase{
            "InterruptedSampleSwap", nullptr, {"renameat", kSampleFiles, "EINTR", 2, 3}, std::nullopt, Stored::Second},
        WorkspaceCase{"InterruptedSealedFlush",
                      "member-a",
                      {"fdatasync", kSealedPending, "EINTR", 2, 3},
                      std::nullopt,
                      Stored::Second},
        WorkspaceCase{"InterruptedFolderFlush",
                      "member-a",
                      {"fsync", kMemberFolder, "EINTR", 2, 3},
                      std::nullopt,
                      Stored::Second},
        WorkspaceCase{
            "InterruptedRandom", "member-a", {"getrandom", kNoPath, "EINTR", 1, 3}, std::nullopt, Stored::Second}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Workspace loads -------------------------------------------------------

const std::string kStoredText = R"({"schemaVersion":1,"tenantId":"t","stored":true})";

struct LoadCase {
  const char* name;
  const char* scope;      // nullptr: the sample workspace
  const char* stored_as;  // the file holding the text before the start; nullptr: saved by the process itself
  Fault fault;
  Json answer;  // the first load's answer
};
void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

class WorkspaceLoadFaults : public FaultTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(WorkspaceLoadFaults, AnswersExactlyAndTheNextLoadReadsTheWorkspace) {
  const LoadCase& c = GetParam();
  std::string folder = c.scope ? data_folder() + "/member-workspaces" : data_folder();
  ::mkdir(folder.c_str(), 0700);
  if (c.stored_as) testing::write_file(folder + "/" + c.stored_as, kStoredText, 0600);

  auto driver = start(c.fault);
  Json args = Json::object();
  if (c.scope) args["scope"] = c.scope;
  if (!c.stored_as) {
    Json save_args = args;
    save_args["data"] = kStoredText;
    ASSERT_EQ(driver->call("save_workspace", save_args)["ok"], nullptr);
  }
  Json answer = driver->call("load_workspace", args);
  expect_injected(c.fault);
  answer.erase("id");
  EXPECT_EQ(answer, c.answer);
  if (c.stored_as) {
    EXPECT_EQ(read_file(folder + "/" + c.stored_as), kStoredText);
  }

  EXPECT_EQ(driver->call("load_workspace", args)["ok"], kStoredText);
}

INSTANTIATE_TEST_SUITE_P(Table, WorkspaceLoadFaults,
                         ::testing::Values(LoadCase{"SampleOpen",
                                                    nullptr,
                                                    "sample-workspace-v1.json",
                                                    {"openat", "*/sample-workspace-v1.json", "EIO"},
                                                    {{"err", "Input/output error (os error 5)"}}},
                                           // A sealed file that cannot be read reads as no workspace, and stays.
                                           LoadCase{"SealedOpen",
                                                    "member-a",
                                                    nullptr,
                                                    {"openat", "*/member-workspaces/member-a.sealed", "EIO"},
                                                    {{"ok", nullptr}}},
                                           // A plain-text workspace of a member is sealed on its first load.
                                           LoadCase{"MigrationPending",
                                                    "member-a",
                                                    "member-a.json",
                                                    {"openat", kSealedPending, "ENOSPC"},
                                                    {{"err", "No space left on device (os error 28)"}}},
                                           LoadCase{"MigrationWrite",
                                                    "member-a",
                                                    "member-a.json",
                                                    {"write", kSealedPending, "EIO"},
                                                    {{"err", "Input/output error (os error 5)"}}},
                                           LoadCase{"MigrationRename",
                                                    "member-a",
                                                    "member-a.json",
                                                    {"renameat", kSealedFiles, "EDQUOT"},
                                                    {{"err", "Disk quota exceeded (os error 122)"}}},
                                           LoadCase{"MigrationRemovePlain",
                                                    "member-a",
                                                    "member-a.json",
                                                    {"unlinkat", "*/member-workspaces/member-a.json", "EIO"},
                                                    {{"err", "The previous workspace copy could not be removed."}}},
                                           LoadCase{"InterruptedSampleOpen",
                                                    nullptr,
                                                    "sample-workspace-v1.json",
                                                    {"openat", "*/sample-workspace-v1.json", "EINTR", 1, 3},
                                                    {{"ok", kStoredText}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The journal scan at start-up ------------------------------------------

struct ScanCase {
  const char* name;
  Fault fault;
  std::vector<std::string> notices;  // what the start-up reports; "{record}": the record's path
};
void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }

class JournalScanFaults : public FaultTest, public ::testing::WithParamInterface<ScanCase> {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0); }
  std::string dest = files / "dest";
};

TEST_P(JournalScanFaults, LeavesTheCrashedSaveForTheNextStart) {
  const ScanCase& c = GetParam();
  // A save killed half-way.
  std::string journal;
  {
    SaveDriver writer(home.path());
    std::string data = testing::pattern_bytes(4096);
    Json begun = writer.begin("begin_original_save", "crashed.bin", data, dest + "/crashed.bin");
    ASSERT_TRUE(begun["ok"].is_string()) << begun;
    ASSERT_EQ(writer.write("write_original_save", begun["ok"], data.substr(0, 100))["ok"], nullptr);
    journal = writer.journal("original");
    ASSERT_EQ(::kill(writer.process().pid(), SIGKILL), 0);
    writer.process().wait_exit();
  }
  ASSERT_EQ(staging_files(dest).size(), 1u);
  std::vector<std::string> notices;
  for (const auto& notice : c.notices)
    notices.push_back(filled(notice, {{"record", journal + "/" + staging_files(dest).front() + ".json"}}));

  {
    auto driver = start(c.fault);
    expect_injected(c.fault);
    EXPECT_EQ(driver->recovery_events(), notices.empty() ? std::vector<Json>{} : std::vector<Json>{Json(notices)});
    // The crashed save's files stay, still provable.
    EXPECT_EQ(staging_files(dest).size(), 1u);
    EXPECT_EQ(unproven_staging(dest, journal), std::vector<std::string>{});
    if (!notices.empty()) {
      // A failed scan blocks original saves for this run, with its message.
      Json refused =
          driver->call("begin_original_save", {{"name", "x"}, {"sha256", testing::sha_of("x")}, {"byteLength", 1}});
      EXPECT_EQ(refused["err"], notices.front());
    }
  }

  // The next start cleans up and saves again.
  SaveDriver next(home.path());
  next.started();
  EXPECT_TRUE(next.recovery_events().empty());
  EXPECT_EQ(staging_files(dest), std::vector<std::string>{});
  EXPECT_EQ(list_dir(journal), std::vector<std::string>{});
  Json begun = next.begin("begin_original_save", "crashed.bin", "abc", dest + "/crashed.bin");
  EXPECT_TRUE(begun["ok"].is_string()) << begun;
}

INSTANTIATE_TEST_SUITE_P(
    Table, JournalScanFaults,
    ::testing::Values(
        ScanCase{"JournalFolder", {"openat", kOriginalJournal, "EIO"}, {"Original recovery directory is unavailable."}},
        // An unreadable record is skipped, not reported.
        ScanCase{"RecordOpen", {"openat", kOriginalRecord, "EIO"}, {}},
        ScanCase{"StagingRemoval",
                 {"unlinkat", kStaging, "EIO"},
                 {"Partial cleanup could not complete. Recovery record retained at {record}"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The sign-in lock files ------------------------------------------------

struct LockCase {
  const char* name;
  Fault fault;
  std::optional<std::string> message;
};
void PrintTo(const LockCase& c, std::ostream* out) { *out << c.name; }

class LockFileFaults : public FaultTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LockFileFaults, AnswersBusyOrRetries) {
  const LockCase& c = GetParam();
  auto driver = start(c.fault, {"--setting", "SIGN_IN_HOST=127.0.0.1"});
  const Json config = {{"authority", "https://127.0.0.1/tenant"}, {"clientId", "client-1"}, {"scope", "openid"}};
  Json answer = driver->call("workforce_account_state", {{"config", config}});
  expect_injected(c.fault);
  EXPECT_EQ(error_of(answer), c.message) << answer;
  Json next = driver->call("workforce_account_state", {{"config", config}});
  EXPECT_TRUE(next["ok"].is_object()) << next;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LockFileFaults,
    ::testing::Values(LockCase{"Failed",
                               {"flock", "*/account-session.lock", "EIO"},
                               "Secure sign-in storage is busy. Try again shortly."},
                      LockCase{"Interrupted", {"flock", "*/oidc-session.lock", "EINTR", 1, 3}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo
