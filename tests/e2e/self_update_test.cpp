// A signed self-update of the real desktop program, from end to end: the
// version of this build, packed as the per-user archive and installed with
// its install.sh into a temporary home, finds the next release in a manifest
// on 127.0.0.1, downloads and installs it, restarts, and the web client then
// talks to the new version.
#include <unistd.h>

#include <filesystem>

#include "e2e/support/desktop_process.hpp"
#include "e2e/support/release_pack.hpp"
#include "updater/updater_support.hpp"

namespace rilo::e2e {
namespace {

TEST(SelfUpdate, AnInstalledVersionUpdatesItselfAndRestartsIntoTheNextOne) {
  UpdateScene scene(testing::binary_path("rilo-desktop-e2e"), testing::binary_path("rilo-desktop-e2e-next"));
  const std::string& a = scene.a;
  const std::string& b = scene.b;
  const std::string root = scene.root();
  ASSERT_EQ(std::filesystem::read_symlink(root + "/current"), "versions/" + a);
  DesktopApp app(scene.app_options());
  app.wait_ready();
  EXPECT_EQ(app.call("app|version"), (Json{{"ok", a}}));

  Json update = app.call("updater|check");
  ASSERT_TRUE(update.contains("ok")) << update.dump();
  EXPECT_EQ(update["ok"]["version"], b);
  EXPECT_EQ(update["ok"]["currentVersion"], a);

  // The page hears the download's progress.
  app.eval("await window.__RILO__.listen('rilo:updater-progress', (e) => e2e.events.push(e)); return null;");
  EXPECT_EQ(app.call("updater|download_and_install"), (Json{{"ok", nullptr}}));
  Json progress =
      app.eval("return e2e.events.filter((e) => e.event === 'rilo:updater-progress').map((e) => e.payload.event);");
  ASSERT_TRUE(progress.is_array() && progress.size() >= 2) << progress.dump();
  EXPECT_EQ(progress.front(), "Started");
  EXPECT_EQ(progress.back(), "Finished");
  EXPECT_EQ(std::filesystem::read_symlink(root + "/current"), "versions/" + b);

  // The restart starts the installed version in the same process.
  std::size_t before_restart = app.mark();
  // Sent without waiting for the control answer: the process may be replaced
  // before it is written.
  app.process().write_line(
      to_json_text(Json{{"id", "restart"}, {"eval", "e2e.call('process|restart'); return null;"}}));
  app.wait_for([](const Json& l) { return l.contains("exiting"); }, 30s, before_restart);
  app.wait_for([](const Json& l) { return l.contains("page_loaded") && l["page_loaded"] == "main"; }, 60s,
               before_restart);
  for (int i = 0; i < 200 && app.eval("return window.e2eReady === true;") != true; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(app.call("app|version"), (Json{{"ok", b}}));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(app.process().pid()) + "/exe"),
            std::filesystem::canonical(root + "/versions/" + b + "/bin/rilo-desktop"));
  // Version A stays for a roll-back.
  EXPECT_EQ(std::filesystem::read_symlink(root + "/previous"), "versions/" + a);
}

}  // namespace
}  // namespace rilo::e2e
