// The clipboard hand-off between two processes over a sealed session link:
// the headless engine node hosts and offers the files on its X clipboard,
// this process views, attaches its hand-off as the application does, pastes,
// and finds the files byte-exact in the folder and on its clipboard.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cliphandoff_engine_links.hpp"
#include "handoff_fixture.hpp"
#include "tr/cliphandoff/commands.hpp"
#include "tr/engine/rdv.hpp"
#include "tr/engine/remote.hpp"
#include "tr/engine/store.hpp"
#include "tr/test/rdv_test_service.hpp"
#include "tr/testsupport/child_process.hpp"
#include "tr/testsupport/local_engine.hpp"
#include "tr/testsupport/run_tool.hpp"
#include "tr/testsupport/udp_fixtures.hpp"
#include "tr/testsupport/eventually.hpp"
#include "tr/testsupport/xvfb.hpp"

namespace tr::cliphandoff {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

const std::string kNode = testsupport::engine_node_path();

// What xclip gives for the clipboard's uri list (or its complaint).
std::string clipboard_uri_list() {
  return testsupport::run_shell("xclip -selection clipboard -t text/uri-list -o").output;
}

TEST(HandoffE2e, FilesCopiedOnTheHostArePastedOnTheViewer) {
  if (::system("command -v xclip >/dev/null 2>&1") != 0) GTEST_SKIP() << "xclip is not installed";
  ASSERT_TRUE(fs::exists(kNode)) << kNode;
  auto xvfb = testsupport::Xvfb::start(64, 64);
  ASSERT_NE(xvfb, nullptr);
  testsupport::EnvVar display("DISPLAY", xvfb->display().c_str());
  testsupport::EnvVar loopback("TR_LINK_LOOPBACK", "1");
  tr::test::RdvTestService service;
  ASSERT_TRUE(service.start());
  testsupport::UdpRelay relay;
  service.set_relay({relay.address()});
  testsupport::TempDir host_dir, view_dir, files_dir;

  // Three files on the host's clipboard, as a file manager puts them there.
  const std::string big(2 * 1024 * 1024 + 3, 'b');
  const std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "alpha"}, {"big.bin", big}, {"empty", ""}};
  std::vector<std::string> paths;
  for (const auto& [name, bytes] : files) paths.push_back(testing::write_file(files_dir.path() / name, bytes));
  {
    FILE* p = ::popen("xclip -selection clipboard -t text/uri-list -i 2>/dev/null", "w");
    ASSERT_NE(p, nullptr);
    const auto list = format_uri_list(paths);
    std::fwrite(list.data(), 1, list.size(), p);
    ASSERT_EQ(::pclose(p), 0);
    // xclip serves from a child it forks.
    ASSERT_TRUE(testsupport::eventually([&] { return clipboard_uri_list() == list; }))
        << "xclip's child never came to own the clipboard";
  }

  ChildProcess host({kNode, host_dir.path().string(), service.base_url(), "host"},
                    {"TR_LINK_LOOPBACK=1", "TR_NODE_CLIPHANDOFF=1", "DISPLAY=" + xvfb->display()});
  const std::string id = host.line_starting("id ").value_or("");
  const std::string code = host.line_starting("code ").value_or("");
  ASSERT_FALSE(id.empty());

  const auto made = testsupport::make_local_engine(view_dir.path(), service.base_url());
  ASSERT_TRUE(made.engine) << made.error;
  const auto engine = made.engine;
  auto connected = engine->connect(engine::ConnectRequest{id, code, engine::SecretKind::OneTimeCode});
  ASSERT_TRUE(connected) << connected.error().text;
  const std::string session = connected->session_id;
  ASSERT_EQ(host.line_starting("live ", 30s), session);

  // The viewer attaches as the application does on the session's live report.
  auto state = std::make_shared<CliphandoffState>();
  std::mutex mu;
  std::vector<OfferSummary> offers;
  AttachEnv env;
  env.state = state;
  env.links = app::engine_session_links([engine] { return engine; });
  env.offer_callback = [&](const std::string&) {
    return [&](const OfferSummary& s) {
      std::lock_guard lock(mu);
      offers.push_back(s);
    };
  };
  attach_cliphandoff(env, session);
  ASSERT_EQ(state->size(), 1u);
  // The host attaches on its own thread; give it a moment to be there.
  std::optional<std::string> sent;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(host.write_line("clip-send " + session));
    sent = host.line_starting("clip-sent " + session + " ", 60s);
    if (sent && sent->find("no file link") == std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(sent.value_or("<none>"), "true");
  std::string offer_id;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(offers.size(), 1u);
    offer_id = offers[0].offer_id;
    ASSERT_EQ(offers[0].files.size(), 3u);
  }

  const fs::path paste_dir = view_dir.path() / "Downloads" / "Tovak Remote";
  auto clipboard = make_x11_clipboard();
  auto link = state->find(session);
  ASSERT_TRUE(link);
  auto pasted = paste_clipboard_files(*link, *clipboard, offer_id, paste_dir.string());
  ASSERT_TRUE(pasted.ok()) << pasted.error();
  std::vector<std::string> expected_paths;
  for (const auto& [name, bytes] : files) {
    EXPECT_EQ(testing::read_file(paste_dir / name), bytes) << name;
    expected_paths.push_back((fs::canonical(paste_dir) / name).string());
  }
  EXPECT_EQ(clipboard_uri_list(), format_uri_list(expected_paths));

  auto again = paste_clipboard_files(*link, *clipboard, offer_id, paste_dir.string());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "that clipboard offer is gone");

  link.reset();
  state->remove(session);
  (void)engine->end_session(session);
}

}  // namespace
}  // namespace tr::cliphandoff
