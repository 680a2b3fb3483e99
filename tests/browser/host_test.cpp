// The browser's helper, quorvel-browser-host: its framing and its reading of
// the extension's messages (outside input: hostile ones refused, never a
// crash), the program's channel that carries the links on, and the helper run
// as the browser runs it, with the program running and with it to be started.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../support/child_run.h"
#include "../support/test_files.h"
#include "browser_host/native_messaging.h"
#include "ui/instance_channel.h"

using namespace quorvel::browser_host;
namespace channel = quorvel::ui::channel;
using quorvel::test::ChildRun;
using quorvel::test::eventually;
using quorvel::test::read_all;

namespace {

std::string frame(const std::string& json) {
  const auto length = static_cast<std::uint32_t>(json.size());
  std::string head(4, '\0');
  std::memcpy(head.data(), &length, 4);
  return head + json;
}

std::string length_only(std::uint32_t length) {
  std::string head(4, '\0');
  std::memcpy(head.data(), &length, 4);
  return head;
}

// Every reply in `out`, in order.
std::vector<nlohmann::json> replies(const std::string& out) {
  std::vector<nlohmann::json> all;
  std::istringstream in(out);
  std::string message;
  while (read_frame(in, message) == Frame::message) all.push_back(nlohmann::json::parse(message));
  return all;
}

TEST(NativeMessaging, Frames) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<Frame> frames;
    std::vector<std::string> messages;  // of the frames that are messages
  };
  const std::vector<Case> cases = {
      {"one", frame("{}"), {Frame::message, Frame::end}, {"{}"}},
      {"two in a row", frame("[1]") + frame("\"x\""), {Frame::message, Frame::message, Frame::end}, {"[1]", "\"x\""}},
      {"empty message", frame(""), {Frame::message, Frame::end}, {""}},
      {"nothing", "", {Frame::end}, {}},
      {"length cut short", std::string("\x02\x00", 2), {Frame::truncated}, {}},
      {"message cut short", length_only(10) + "{\"a\"", {Frame::truncated}, {}},
      {"at the limit", frame(std::string(MAX_MESSAGE_BYTES, ' ')), {Frame::message, Frame::end},
       {std::string(MAX_MESSAGE_BYTES, ' ')}},
      {"past the limit", length_only(MAX_MESSAGE_BYTES + 1) + "{}", {Frame::too_large}, {}},
      {"4 GiB announced", length_only(0xFFFFFFFFu), {Frame::too_large}, {}},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::string message;
    std::vector<std::string> read;
    for (const Frame expected : c.frames) {
      EXPECT_EQ(read_frame(in, message), expected) << c.name;
      if (expected == Frame::message) read.push_back(message);
    }
    EXPECT_EQ(read, c.messages) << c.name;
  }
  std::ostringstream out;
  ASSERT_TRUE(write_frame(out, R"({"ok":true})"));
  EXPECT_EQ(out.str(), frame(R"({"ok":true})"));
}

TEST(NativeMessaging, Requests) {
  using Kind = Request::Kind;
  struct Case {
    const char* name;
    std::string json;
    Kind kind;
    std::vector<std::string> links;
  };
  const std::string deep_array = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_inside =
      R"({"links":["https://h/a"],"x":)" + std::string(17, '[') + std::string(17, ']') + "}";
  const std::vector<Case> cases = {
      {"links", R"({"links":["https://h/a.bin","http://h/b"]})", Kind::links, {"https://h/a.bin", "http://h/b"}},
      {"unknown members", R"({"links":["https://h/a"],"from":"menu"})", Kind::links, {"https://h/a"}},
      {"links judged later", R"({"links":["ftp://h/a"]})", Kind::links, {"ftp://h/a"}},
      {"ping", R"({"ping":true})", Kind::ping, {}},
      {"ping false", R"({"ping":false})", Kind::bad, {}},
      {"no links", R"({"links":[]})", Kind::bad, {}},
      {"links not a list", R"({"links":"https://h/a"})", Kind::bad, {}},
      {"a link not a text", R"({"links":["https://h/a",7]})", Kind::bad, {}},
      {"a list", R"(["https://h/a"])", Kind::bad, {}},
      {"empty", "", Kind::bad, {}},
      {"not JSON", "links=https://h/a", Kind::bad, {}},
      {"cut short", R"({"links":["https://h/a")", Kind::bad, {}},
      {"not UTF-8", "{\"links\":[\"https://h/\xff\"]}", Kind::bad, {}},
      {"NUL byte", std::string(R"({"links":["https://h/a"]})") + '\0' + "x", Kind::bad, {}},
      {"nested deep", deep_array, Kind::bad, {}},
      {"nested deep inside", deep_inside, Kind::bad, {}},
      {"brackets in a text", R"({"links":["https://h/[[[[[[[[[[[[[[[[[[[["]})", Kind::links,
       {"https://h/[[[[[[[[[[[[[[[[[[[["}},
  };
  for (const Case& c : cases) {
    const Request request = parse_request(c.json);
    EXPECT_EQ(request.kind, c.kind) << c.name;
    EXPECT_EQ(request.links, c.links) << c.name;
  }
  EXPECT_EQ(nlohmann::json::parse(ok_reply(2, 1)), (nlohmann::json{{"ok", true}, {"sent", 2}, {"refused", 1}}));
  EXPECT_EQ(nlohmann::json::parse(error_reply("no_links")), (nlohmann::json{{"ok", false}, {"error", "no_links"}}));
}

TEST(InstanceChannel, AcceptableLinks) {
  struct Case {
    QByteArray link;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"https://huggingface.co/org/m/resolve/main/model.safetensors", true},
      {"HTTP://127.0.0.1:8080/a.bin", true},
      {"https://h/%E6%A8%A1%E5%9E%8B.bin?download=true", true},
      {QStringLiteral("https://h/模型.bin").toUtf8(), true},
      {"https://h/" + QByteArray(channel::MAX_LINK_BYTES - 10, 'a'), true},
      {"https://h/" + QByteArray(channel::MAX_LINK_BYTES - 9, 'a'), false},
      {"", false},
      {"ftp://h/a.bin", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https:///a.bin", false},
      {"h/a.bin", false},
      {"https://h/a\tb.bin", false},
      {"https://h/a\rb.bin", false},
      {"https://h/a\x7f.bin", false},
      {"https://h/a\xc2\x85.bin", false},      // NEL, a C1 control
      {"https://h/a\xe2\x80\xa8.bin", false},  // the line separator
      {"https://h/a\xff.bin", false},          // not UTF-8
      {"https://h/a\xc0\xaf.bin", false},      // an overlong form
  };
  for (const Case& c : cases) EXPECT_EQ(channel::acceptable_link(c.link), c.accepted) << c.link.toStdString();
}

TEST(InstanceChannel, Requests) {
  using Kind = channel::Request::Kind;
  struct Case {
    const char* name;
    QByteArray bytes;
    Kind kind;
    QStringList links;
  };
  QByteArray many = "links\n";
  for (int i = 0; i <= channel::MAX_LINKS; ++i) many += "https://h/" + QByteArray::number(i) + "\n";
  const std::vector<Case> cases = {
      {"show", "show\n", Kind::show, {}},
      {"links", "links\nhttps://h/a\nhttp://h/b\n\n", Kind::links, {"https://h/a", "http://h/b"}},
      {"as sent", channel::links_request({"https://h/模型"}), Kind::links, {"https://h/模型"}},
      {"nothing yet", "", Kind::incomplete, {}},
      {"part of show", "sh", Kind::incomplete, {}},
      {"part of links", "link", Kind::incomplete, {}},
      {"links to come", "links\nhttps://h/a\n", Kind::incomplete, {}},
      {"a link to come", "links\nhttps://h/a", Kind::incomplete, {}},
      {"no links", "links\n\n", Kind::bad, {}},
      {"more after the end", "links\nhttps://h/a\n\nshow\n", Kind::bad, {}},
      {"a bad link", "links\nhttps://h/a\nftp://h/b\n\n", Kind::bad, {}},
      {"a CR", "links\nhttps://h/a\r\n\r\n", Kind::bad, {}},
      {"two shows", "show\nshow\n", Kind::bad, {}},
      {"another word", "open\n", Kind::bad, {}},
      {"a long line without end", "links\nhttps://h/" + QByteArray(channel::MAX_LINK_BYTES, 'a'), Kind::bad, {}},
      {"too many links", many + "\n", Kind::bad, {}},
      {"too long", QByteArray(channel::MAX_REQUEST_BYTES + 1, 'l'), Kind::bad, {}},
  };
  for (const Case& c : cases) {
    const channel::Request request = channel::parse_request(c.bytes);
    EXPECT_EQ(request.kind, c.kind) << c.name;
    EXPECT_EQ(request.links, c.links) << c.name;
  }
}

// The helper and the stand-in program, installed side by side in a folder of
// their own (the helper's program folder, and so the data folder they share).
class HostRun : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() /
           ("quorvel-host-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
    program = root / "程序";
    std::filesystem::create_directories(program);
    std::filesystem::create_directories(root / "run");
    std::filesystem::copy_file(QUORVEL_BROWSER_HOST, program / "quorvel-browser-host");
  }
  // A stand-in the helper started ends by itself a moment after its links.
  void TearDown() override { std::filesystem::remove_all(root); }
  void install_stand_in(const char* name) {
    std::filesystem::copy_file(QUORVEL_INSTANCE_STAND_IN, program / name);
  }
  ChildRun run_host(const std::string& input) {
    return ChildRun(root / "run", {(program / "quorvel-browser-host").string()}, {input, {}, 120});
  }
  std::filesystem::path root;
  std::filesystem::path program;
};

TEST_F(HostRun, HandsLinksToTheRunningProgram) {
  install_stand_in("stand-in");
  ChildRun listening(root, {(program / "stand-in").string(), program.string()}, {{}, {}, 120});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(program / "listening"); }, 30));

  ChildRun host = run_host(frame(R"({"ping":true})") +
                           frame(R"({"links":["https://h/a.bin","ftp://h/b.bin","https://h/c.bin"]})") +
                           frame(R"({"links":["ftp://h/b.bin"]})") + frame("{\"links\":") +
                           length_only(MAX_MESSAGE_BYTES + 1));
  EXPECT_EQ(host.wait(), 1);  // the oversized message ends the conversation
  const std::vector<nlohmann::json> got = replies(host.out());
  ASSERT_EQ(got.size(), 5u) << host.out();
  EXPECT_EQ(got[0], (nlohmann::json{{"ok", true}, {"sent", 0}, {"refused", 0}}));
  EXPECT_EQ(got[1], (nlohmann::json{{"ok", true}, {"sent", 2}, {"refused", 1}}));
  EXPECT_EQ(got[2], (nlohmann::json{{"ok", false}, {"error", "no_links"}}));
  EXPECT_EQ(got[3], (nlohmann::json{{"ok", false}, {"error", "bad_message"}}));
  EXPECT_EQ(got[4], (nlohmann::json{{"ok", false}, {"error", "too_large"}}));
  EXPECT_EQ(read_all(program / "received.txt"), "https://h/a.bin\nhttps://h/c.bin\n");
}

TEST_F(HostRun, StartsTheProgramBesideItWhenNoneRuns) {
  install_stand_in("quorvel");
  ChildRun host = run_host(frame(R"({"links":["https://h/模型.bin"]})"));
  EXPECT_EQ(host.wait(), 0);
  EXPECT_FALSE(host.timed_out());
  const std::vector<nlohmann::json> got = replies(host.out());
  ASSERT_EQ(got.size(), 1u) << host.out();
  EXPECT_EQ(got[0], (nlohmann::json{{"ok", true}, {"sent", 1}, {"refused", 0}}));
  EXPECT_EQ(read_all(program / "received.txt"), "https://h/模型.bin\n");
}

TEST_F(HostRun, SaysSoWhenNoProgramCanBeStarted) {
  ChildRun host = run_host(frame(R"({"links":["https://h/a.bin"]})"));
  EXPECT_EQ(host.wait(), 0);
  const std::vector<nlohmann::json> got = replies(host.out());
  ASSERT_EQ(got.size(), 1u) << host.out();
  EXPECT_EQ(got[0], (nlohmann::json{{"ok", false}, {"error", "not_running"}}));
}

}  // namespace
