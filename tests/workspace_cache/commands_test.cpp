// The three workspace commands as the web client calls them, through
// rilo-headless (credentials in memory).

#include "support/testing.hpp"

namespace rilo {
namespace {

using testing::HeadlessProcess;

// The steps build on each other: the two saves fill a scoped and an unscoped workspace, the
// malformed calls must fail by argument name, and the purge must then empty both.
TEST(WorkspaceCommands, SaveLoadAndPurgeThroughTheCommandBridge) {
  testing::TempDir home;
  HeadlessProcess app({"--home", home.path()});
  const std::string text = R"({"schemaVersion":1,"tenantId":"t","n":1})";
  // Waits for the answer with the same id before returning, so each command has finished before
  // the next one is sent. Give each call its own id.
  auto call = [&](int id, const char* cmd, Json args) {
    app.send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    return app.answer(id);
  };

  EXPECT_EQ(call(1, "save_workspace", {{"data", text}, {"scope", "member-7"}}), (Json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(call(2, "load_workspace", {{"scope", "member-7"}}), (Json{{"id", 2}, {"ok", text}}));
  // A null scope is the unscoped sample workspace.
  EXPECT_EQ(call(3, "save_workspace", {{"data", text}, {"scope", nullptr}}), (Json{{"id", 3}, {"ok", nullptr}}));
  // Leaving scope out reads what the null scope saved, so the two forms name the same workspace.
  EXPECT_EQ(call(4, "load_workspace", Json::object()), (Json{{"id", 4}, {"ok", text}}));
  EXPECT_EQ(call(5, "save_workspace", {{"scope", "member-7"}}),
            (Json{{"id", 5}, {"err", "invalid args `data` for command `save_workspace`: missing required key"}}));
  EXPECT_EQ(call(6, "load_workspace", {{"scope", 7}}),
            (Json{{"id", 6}, {"err", "invalid args `scope` for command `load_workspace`: expected a string or null"}}));
  EXPECT_EQ(call(7, "purge_workspaces", Json::object()), (Json{{"id", 7}, {"ok", nullptr}}));
  // After the purge a load answers ok with null, so a missing workspace is not an error.
  EXPECT_EQ(call(8, "load_workspace", {{"scope", "member-7"}}), (Json{{"id", 8}, {"ok", nullptr}}));
  EXPECT_EQ(call(9, "load_workspace", Json::object()), (Json{{"id", 9}, {"ok", nullptr}}));
  // Input is closed before the wait so that the process sees the end of its commands and can exit.
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace
}  // namespace rilo
