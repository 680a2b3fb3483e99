// Whole repositories against a stand-in hub on loopback: the API and
// "/resolve/" on one port, the storage its large files redirect to on another.

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "engine/download_manager.h"
#include "engine/format.h"
#include "engine/git_blob.h"
#include "hub/hub_cache.h"
#include "hub/hub_client.h"
#include "hub/repo_tasks.h"
#include "engine/sha256.h"
#include "engine_fixture.h"
#include "hub_stand_in.h"
#include "net/curl_transport.h"

namespace quorvel::test {
namespace {

using hub::HubClient;
using hub::ListError;
using hub::Listing;
using hub::RepoRef;

const std::string TOKEN = "hf_secret_token_for_tests";

// Every kind of path a listing may hold, small files and large ones.
std::vector<HubFile> sample_files() {
  return {
      {"config.json", "{\"model_type\": \"test\"}\n", false},
      // Large enough for several connections, each of which asks the hub again.
      {"model-00001-of-00002.safetensors", make_content(9 << 20, 1), true},
      {"model-00002-of-00002.safetensors", make_content(90000, 2), true},
      {"tokenizer/vocab with space.txt", "a\nb\nc\n", false},
      {"tokenizer/#hash%percent.json", "{}", false},
      {"模型/权重 一.bin", make_content(70000, 3), true},
      {"模型/说明.md", "# 说明\n", false},
      {"onnx/model.onnx", make_content(5000, 4), true},
      {"empty.txt", "", false},
  };
}

struct Hub : ::testing::Test {
  TempDir dir;
  AppSettings settings{dir / "settings.json"};
  HubStandIn stand_in{4};  // four entries a page: every listing spans pages
  std::shared_ptr<net::HttpTransport> transport = std::make_shared<net::CurlTransport>();
  std::mutex waits_mutex;
  std::vector<double> waits;  // of the listing and of the downloads
  std::unique_ptr<DownloadManager> manager;
  // Links of the hub's cache layout; empty: the system's.
  hub::SymlinkMaker make_symlink;

  void SetUp() override {
    settings.url_replacements = {{AppSettings::DEFAULT_HUB, stand_in.endpoint()}, {"", ""}, {"", ""}};
    make_manager();
  }
  void make_manager() {
    DownloadManager::Options options;
    options.transport = transport;
    options.tasks_file = dir / "tasks.json";
    options.backoff_sleep = [this](double seconds, const std::atomic<bool>&) { wait(seconds); };
    options.make_symlink = make_symlink;
    manager.reset();
    manager = std::make_unique<DownloadManager>(settings, options);
  }
  void wait(double seconds) {
    std::lock_guard lock(waits_mutex);
    waits.push_back(seconds);
  }
  Listing list(const RepoRef& ref, const std::string& token = {}, hub::ListProgress* last = nullptr,
               hub::ListLimits limits = {}) {
    HubClient::Options options;
    options.transport = transport;
    options.endpoint = hub::endpoint_for(settings);
    options.token = token;
    options.limits = limits;
    options.sleep = [this](double seconds) { wait(seconds); };
    options.on_progress = [last](const hub::ListProgress& p) {
      if (last) *last = p;
    };
    return HubClient(options).list(ref);
  }
  fs::path out() const { return dir / "下载 目录"; }
  // Adds the listing's files and waits until every task has ended.
  hub::RepoAddResult download(const RepoRef& ref, const Listing& listing, const std::vector<hub::RepoFile>& files) {
    const auto result = hub::add_repository_files(*manager, platform::path_to_utf8(out()), ref,
                                                  hub::endpoint_for(settings), listing.commit, files);
    EXPECT_TRUE(eventually([&] { return manager->all_tasks_ended(); }, 30.0));
    return result;
  }
  // Publishes `file` alone in model repository `repo` ("org/name"), lists it,
  // downloads it and expects it completed with its bytes under out()/name.
  void download_one(const std::string& repo, const HubFile& file) {
    stand_in.add({"models", repo, "main", "", {file}, false});
    const auto ref = *hub::parse_repo_ref(repo);
    const Listing listing = list(ref);
    ASSERT_TRUE(listing.ok());
    download(ref, listing, listing.files);
    const auto rows = manager->snapshot();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, TaskStatus::completed) << rows[0].error_msg;
    EXPECT_EQ(read_all(out() / repo.substr(repo.find('/') + 1) / file.path), file.content);
  }
  std::size_t resolve_requests() {
    std::size_t n = 0;
    for (const auto& r : stand_in.api().requests()) n += r.path.find("/resolve/") != std::string::npos;
    return n;
  }
};

// Listing, pinning, layout and verification end to end, for a model and a
// dataset, with a gated repository's token that never reaches the storage host.
class WholeRepository : public Hub, public ::testing::WithParamInterface<const char*> {};

TEST_P(WholeRepository, DownloadsEveryChosenFileVerifiedIntoItsFolder) {
  const std::string kind = GetParam();
  const auto files = sample_files();
  stand_in.set_token(TOKEN);
  const std::string commit = stand_in.add({kind, "org/repo", "main", "", files, true});
  const auto ref = hub::parse_repo_ref(kind == "models" ? "org/repo" : kind + "/org/repo");
  ASSERT_TRUE(ref);

  hub::ListProgress progress;
  const Listing listing = list(*ref, TOKEN, &progress);
  ASSERT_TRUE(listing.ok()) << listing.message;
  EXPECT_EQ(listing.commit, commit);
  ASSERT_EQ(listing.files.size(), files.size());
  // 12 entries (3 folders, 9 files) in pages of four.
  EXPECT_EQ(progress.pages, 3);
  EXPECT_EQ(progress.files, files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& got = listing.files[i];
    EXPECT_EQ(got.path, files[i].path);
    EXPECT_EQ(got.size, static_cast<std::int64_t>(files[i].content.size()));
    EXPECT_EQ(got.sha256, files[i].lfs ? HubStandIn::sha256_hex(files[i].content) : "") << got.path;
    EXPECT_EQ(got.git_sha1, files[i].lfs ? "" : HubStandIn::git_blob_hex(files[i].content)) << got.path;
  }

  manager->set_access_token(hub::endpoint_for(settings), TOKEN);
  const auto chosen = hub::select_files(listing.files, FileFilter{{}, {"onnx/"}});
  ASSERT_EQ(chosen.size(), files.size() - 1);
  const auto result = download(*ref, listing, chosen);
  EXPECT_EQ(result.added, chosen.size());
  for (const auto& row : manager->snapshot()) {
    EXPECT_EQ(row.status, TaskStatus::completed) << row.url << ": " << row.error_msg;
    // Pinned to the commit, never the branch.
    EXPECT_NE(row.url.find("/resolve/" + commit + "/"), std::string::npos) << row.url;
  }
  for (const auto& file : files) {
    const fs::path on_disk = out() / "repo" / platform::path_from_utf8(file.path);
    if (file.path.starts_with("onnx/")) {
      EXPECT_FALSE(fs::exists(on_disk));
      continue;
    }
    EXPECT_EQ(read_all(on_disk), file.content) << file.path;
    EXPECT_FALSE(fs::exists(on_disk.string() + ".part"));
  }
  // Large files were checked against the listing's SHA-256.
  std::size_t verified = 0;
  for (const auto& row : manager->snapshot()) verified += !row.verified_sha256.empty();
  if (Sha256::available()) {
    EXPECT_EQ(verified, 3u);
  }

  // The token went to the hub's host with every request, never to the storage.
  for (const auto& r : stand_in.api().requests()) EXPECT_EQ(r.header("authorization"), "Bearer " + TOKEN) << r.target;
  ASSERT_GT(stand_in.cdn().requests().size(), 3u);
  for (const auto& r : stand_in.cdn().requests()) EXPECT_FALSE(r.header("authorization")) << r.target;

  // Adding it again adds nothing and asks nothing.
  const auto before = resolve_requests();
  const auto again = hub::add_repository_files(*manager, platform::path_to_utf8(out()), *ref,
                                               hub::endpoint_for(settings), listing.commit, listing.files);
  EXPECT_EQ(again.added, 1u);  // only what was left out the first time
  EXPECT_EQ(again.already, chosen.size());
  EXPECT_TRUE(eventually([&] { return manager->all_tasks_ended(); }, 30.0));
  EXPECT_EQ(read_all(out() / "repo" / "onnx" / "model.onnx"), files[7].content);
  EXPECT_EQ(resolve_requests(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WholeRepository, ::testing::Values("models", "datasets"));

TEST_F(Hub, RefusalsNameTheRepositoryAndWhatItNeeds) {
  stand_in.set_token(TOKEN);
  stand_in.add({"models", "org/gated", "main", "", sample_files(), true});
  stand_in.add({"models", "org/open", "main", "", {{"a.txt", "a", false}}, false});
  struct Case {
    const char* repo;
    std::string token;
    ListError error;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"org/gated", "", ListError::gated, {"org/gated", "访问权限", "访问令牌"}},
      {"org/gated", "hf_wrong", ListError::gated, {"org/gated", "访问令牌"}},
      {"org/missing", "", ListError::not_found, {"org/missing", "访问令牌"}},
      {"https://huggingface.co/org/open/tree/nope", "", ListError::not_found, {"org/open"}},
      {"https://huggingface.co/org/open/tree/main/no-folder", "", ListError::folder_not_found, {"no-folder"}},
  };
  for (const auto& c : cases) {
    const auto ref = hub::parse_repo_ref(c.repo);
    ASSERT_TRUE(ref) << c.repo;
    const Listing listing = list(*ref, c.token);
    EXPECT_EQ(listing.error, c.error) << c.repo;
    for (const auto& text : c.says) EXPECT_NE(listing.message.find(text), std::string::npos) << listing.message;
    EXPECT_EQ(listing.message.find("hf_wrong"), std::string::npos);
    EXPECT_TRUE(listing.files.empty());
  }
}

TEST_F(Hub, BusyAnswersAreWaitedOutAsTheHubAsks) {
  stand_in.add({"models", "org/repo", "main", "", sample_files(), false});
  stand_in.busy_tree_pages(2, "\"api\";r=0;t=4");
  const Listing listing = list(*hub::parse_repo_ref("org/repo"));
  ASSERT_TRUE(listing.ok()) << listing.message;
  EXPECT_EQ(listing.files.size(), sample_files().size());
  EXPECT_EQ(waits, (std::vector<double>{5.0, 5.0}));

  // Without a time, 5 s doubling; a hub that never lets up is given up on.
  stand_in.busy_tree_pages(1000, "");
  waits.clear();
  const Listing refused = list(*hub::parse_repo_ref("org/repo"));
  EXPECT_EQ(refused.error, ListError::busy);
  ASSERT_EQ(waits.size(), static_cast<std::size_t>(MOST_SERVER_WAITS));
  EXPECT_EQ(waits[0], 5.0);
  EXPECT_EQ(waits[1], 10.0);
  EXPECT_EQ(waits.back(), LONGEST_SERVER_WAIT);
}

// A page whose answer is cut inside its head is a cut connection: asked again
// after a wait, and a hub that keeps cutting fails the listing as a network
// fault, never as an answer that cannot be read. (A cut inside the status
// line is libcurl's "empty reply"; on a kept connection libcurl itself asks
// once more first, so fewer waits may come.)
TEST_F(Hub, PagesCutInsideTheirHeadAreAskedAgain) {
  stand_in.add({"models", "org/repo", "main", "", sample_files(), false});
  const std::pair<HeadCut, const char*> cases[] = {
      {HeadCut::in_status_line, "服务器没有返回任何数据就关闭了连接"},
      {HeadCut::after_a_header, "响应头未传完连接就断开了"},
      {HeadCut::before_blank_line, "响应头未传完连接就断开了"},
  };
  for (const auto& [at, reason] : cases) {
    SCOPED_TRACE(head_cut_name(at));
    waits.clear();
    stand_in.cut_tree_page_heads(2, at);
    const Listing listing = list(*hub::parse_repo_ref("org/repo"));
    ASSERT_TRUE(listing.ok()) << listing.message;
    EXPECT_EQ(listing.files.size(), sample_files().size());
    if (at == HeadCut::in_status_line) {
      EXPECT_FALSE(waits.empty());
    } else {
      EXPECT_EQ(waits, (std::vector<double>{2.0, 4.0}));
    }

    stand_in.cut_tree_page_heads(1000, at);
    const Listing refused = list(*hub::parse_repo_ref("org/repo"));
    EXPECT_EQ(refused.error, ListError::network) << refused.message;
    EXPECT_NE(refused.message.find(reason), std::string::npos) << refused.message;
    stand_in.cut_tree_page_heads(0, at);
  }
}

// The mirror passes the hub's Link header on unchanged: next pages that name
// the hub itself are asked of the endpoint, with the token; other hosts are
// refused before any request.
TEST_F(Hub, NextLinksNamingTheHubAreFollowedOnTheEndpoint) {
  const auto files = sample_files();
  stand_in.set_token(TOKEN);
  const std::string commit = stand_in.add({"models", "org/repo", "main", "", files, true});
  const std::string own = origin_of(stand_in.endpoint());
  struct Case {
    std::string origin;
    bool followed;
  };
  const Case cases[] = {
      {"https://huggingface.co", true},
      {"HTTPS://HuggingFace.co:443", true},
      {own, true},
      {"http://huggingface.co", false},
      {"https://hf-mirror.com", false},  // not the endpoint here
      {"https://huggingface.co.example", false},
      {"https://user@other.example", false},
  };
  const std::string tree = "/api/models/org/repo/tree/" + commit;
  for (const auto& c : cases) {
    stand_in.set_next_link_origin(c.origin);
    const auto before = stand_in.api().requests_for(tree).size();
    hub::ListProgress progress;
    const Listing listing = list(*hub::parse_repo_ref("org/repo"), TOKEN, &progress);
    const auto asked = stand_in.api().requests_for(tree);
    if (c.followed) {
      ASSERT_TRUE(listing.ok()) << c.origin << ": " << listing.message;
      EXPECT_EQ(listing.files.size(), files.size()) << c.origin;
      EXPECT_EQ(progress.pages, 3) << c.origin;
      ASSERT_EQ(asked.size(), before + 3);
      for (std::size_t i = before; i < asked.size(); ++i) {
        EXPECT_EQ(asked[i].header("authorization"), "Bearer " + TOKEN);
        if (i > before) {
          EXPECT_NE(asked[i].target.find("cursor="), std::string::npos) << asked[i].target;
        }
      }
    } else {
      EXPECT_EQ(listing.error, ListError::bad_answer) << c.origin;
      EXPECT_NE(listing.message.find("另一台主机"), std::string::npos) << listing.message;
      EXPECT_TRUE(listing.files.empty());
      EXPECT_EQ(asked.size(), before + 1) << c.origin;
    }
  }
}

// Tree pages that would take the machine: each ends the listing quickly with a
// message, never an abort, whatever the hub sends.
TEST_F(Hub, HostileListingsEndWithAMessage) {
  const std::string commit = stand_in.add({"models", "org/repo", "main", "", {{"a.txt", "a", false}}, false});
  const std::string tree = "/api/models/org/repo/tree/" + commit;
  const std::string first = stand_in.api().url(tree) + "?recursive=true&expand=false";
  const auto entry = [](std::size_t n) {
    return "{\"type\":\"file\",\"oid\":\"" + std::string(40, 'a') + "\",\"size\":1,\"path\":\"f" +
           std::to_string(n) + "\"}";
  };
  const auto page_of = [&](std::size_t from, std::size_t count) {
    std::string body = "[";
    for (std::size_t i = 0; i < count; ++i) body += (i ? "," : "") + entry(from + i);
    return body + "]";
  };
  const auto link = [](const std::string& to) { return HeaderList{{"Link", "<" + to + ">; rel=\"next\""}}; };
  const auto cursor = [](const RecordedRequest& r) {
    const auto at = r.target.find("cursor=");
    return at == std::string::npos ? std::size_t{0} : std::stoul(r.target.substr(at + 7));
  };
  const auto next = [&](std::size_t n) { return first + "&cursor=" + std::to_string(n); };
  hub::ListLimits small;
  small.entries = 5000;
  small.total_bytes = std::size_t{4} << 20;
  struct Case {
    const char* name;
    Handler handler;
    hub::ListLimits limits;
    const char* says;
  };
  const Case cases[] = {
      {"ItselfAsNext",
       [&](const RecordedRequest& r, Connection& conn) {
         send_response(conn, 200, page_of(0, 2), link(stand_in.api().url(r.target)), "application/json");
       },
       {}, "循环"},
      {"BackToTheFirstPage",
       [&](const RecordedRequest& r, Connection& conn) {
         const auto n = cursor(r);
         send_response(conn, 200, page_of(n, 2), link(n < 3 ? next(n + 1) : first), "application/json");
       },
       {}, "循环"},
      {"EndlessEmptyPages",
       [&](const RecordedRequest& r, Connection& conn) {
         send_response(conn, 200, "[]", link(next(cursor(r) + 1)), "application/json");
       },
       {}, "10000 页"},
      {"EndlessFullPages",
       [&](const RecordedRequest& r, Connection& conn) {
         const auto n = cursor(r);
         send_response(conn, 200, page_of(n * 1000, 1000), link(next(n + 1)), "application/json");
       },
       small, "5000 个条目"},
      {"EndlessPaddedPages",
       [&](const RecordedRequest& r, Connection& conn) {
         send_response(conn, 200, "[" + std::string(1 << 20, ' ') + "]", link(next(cursor(r) + 1)),
                       "application/json");
       },
       small, "4 MiB"},
      {"SixtyMegabytesOfBrackets",
       [](const RecordedRequest&, Connection& conn) {
         send_response(conn, 200, std::string(60 << 20, '['), {}, "application/json");
       },
       {}, "16 MiB"},
      {"DeepWithinThePageBound",
       [](const RecordedRequest&, Connection& conn) {
         send_response(conn, 200, std::string(8 << 20, '[') + std::string(8 << 20, ']'), {}, "application/json");
       },
       {}, "嵌套过深"},
      {"DeepInsideAnEntry",
       [&](const RecordedRequest&, Connection& conn) {
         send_response(conn, 200, "[" + entry(0) + ",{\"x\":" + std::string(20, '[') + std::string(20, ']') + "}]",
                       {}, "application/json");
       },
       {}, "嵌套过深"},
      {"FlatButCountless",
       [](const RecordedRequest&, Connection& conn) {
         std::string body = "[0";
         for (int i = 0; i < 600000; ++i) body += ",0";
         send_response(conn, 200, body + "]", {}, "application/json");
       },
       {}, "条目过多"},
  };
  for (const auto& c : cases) {
    stand_in.api().route(tree, c.handler);
    const auto started = std::chrono::steady_clock::now();
    const Listing listing = list(*hub::parse_repo_ref("org/repo"), {}, nullptr, c.limits);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(listing.error, ListError::bad_answer) << c.name;
    EXPECT_NE(listing.message.find(c.says), std::string::npos) << c.name << ": " << listing.message;
    EXPECT_NE(listing.message.find("org/repo"), std::string::npos) << listing.message;
    EXPECT_TRUE(listing.files.empty()) << c.name;
    EXPECT_LT(seconds, scaled(60.0)) << c.name;
  }
}

TEST_F(Hub, AFolderLinkListsThatFolderOnly) {
  const std::string commit = stand_in.add({"models", "org/repo", "main", "", sample_files(), false});
  const auto ref = hub::parse_repo_ref("https://huggingface.co/org/repo/tree/main/%E6%A8%A1%E5%9E%8B");
  ASSERT_TRUE(ref);
  const Listing listing = list(*ref);
  ASSERT_TRUE(listing.ok()) << listing.message;
  EXPECT_FALSE(stand_in.api().requests_for("/api/models/org/repo/tree/" + commit + "/%E6%A8%A1%E5%9E%8B").empty());
  ASSERT_EQ(listing.files.size(), 2u);
  EXPECT_EQ(listing.files[0].path, "模型/权重 一.bin");
  EXPECT_EQ(listing.files[1].path, "模型/说明.md");
}

// A file already at its place is taken when it is exactly what the listing
// published, without a request; anything else is never overwritten.
TEST_F(Hub, FilesAlreadyOnDiskAreCheckedNotFetched) {
  const auto files = sample_files();
  stand_in.add({"models", "org/repo", "main", "", files, false});
  const auto ref = *hub::parse_repo_ref("org/repo");
  const Listing listing = list(ref);
  ASSERT_TRUE(listing.ok());
  fs::create_directories(out() / "repo" / "tokenizer");
  write_all(out() / "repo" / "config.json", files[0].content);                          // the same
  write_all(out() / "repo" / "model-00001-of-00002.safetensors", files[1].content);      // the same
  write_all(out() / "repo" / "tokenizer" / "vocab with space.txt", "a\nb\nX\n");         // same size, other bytes
  const std::vector<hub::RepoFile> chosen(listing.files.begin(), listing.files.begin() + 4);
  download(ref, listing, chosen);
  std::map<std::string, TaskStatus> status;
  for (const auto& row : manager->snapshot()) status[row.filename] = row.status;
  EXPECT_EQ(status["config.json"], TaskStatus::completed);
  EXPECT_EQ(status["model-00001-of-00002.safetensors"], TaskStatus::completed);
  EXPECT_EQ(status["vocab with space.txt"], TaskStatus::failed);
  EXPECT_EQ(status["model-00002-of-00002.safetensors"], TaskStatus::completed);
  EXPECT_EQ(read_all(out() / "repo" / "tokenizer" / "vocab with space.txt"), "a\nb\nX\n");
  // Only the two that were not there already (and the one in the way) asked the hub.
  EXPECT_EQ(resolve_requests(), 2u);
}

// The storage's signed links expire a second (times test_time_scale(), so that
// a slow build still reaches the storage in time) after the hub gives them out:
// every request for a piece starts again at "/resolve/", so none is refused,
// however long the file takes.
TEST_F(Hub, ExpiringStorageLinksAreAskedForAgain) {
  stand_in.set_link_lifetime(scaled(std::chrono::milliseconds(1000)));
  stand_in.set_storage_rate(2 << 20);
  settings.connections_per_file = 4;
  download_one("org/slow", {"model.safetensors", make_content(12 << 20, 7), true});
  // More than a second of transfers, each through a link of its own.
  EXPECT_GT(stand_in.cdn().requests().size(), 1u);
  EXPECT_GE(resolve_requests(), stand_in.cdn().requests().size());
  EXPECT_TRUE(waits.empty());  // no request was refused and retried
}

// A file kept in git answers a Range with the whole file: it is taken over one
// connection, large as it is, and still proven by its git blob id.
TEST_F(Hub, SmallFilesAnsweringARangeWithTheWholeFileComplete) {
  stand_in.set_small_files_ignore_range(true);
  settings.connections_per_file = 4;
  download_one("org/plain", {"tokenizer.json", make_content(12 << 20, 8), false});
  // A range was asked for, and answered whole.
  bool ranged = false;
  for (const auto& r : stand_in.api().requests()) ranged = ranged || r.header("range").has_value();
  EXPECT_TRUE(ranged);
}

// What the listing published decides, for files with and without a SHA-256.
TEST_F(Hub, ListedHashesAndSizesDecideCompletion) {
  const std::string small = "small file kept in git\n";
  const std::string large = make_content(40000, 9);
  const std::string commit = stand_in.add({"models", "org/repo", "main", "", {{"s.txt", small, false}, {"l.bin", large, true}}, false});
  const auto ref = *hub::parse_repo_ref("org/repo");
  struct Case {
    const char* file;
    FileExpectation expected;
    TaskStatus status;
    const char* error;
  };
  const Case cases[] = {
      {"s.txt", {static_cast<std::int64_t>(small.size()), "", HubStandIn::git_blob_hex(small)}, TaskStatus::completed, ""},
      {"s.txt", {static_cast<std::int64_t>(small.size()), "", std::string(40, 'b')}, TaskStatus::failed, "校验失败: SHA-1 不符"},
      {"s.txt", {static_cast<std::int64_t>(small.size()) + 1, "", ""}, TaskStatus::failed, "校验失败: 文件大小不符"},
      {"l.bin", {static_cast<std::int64_t>(large.size()), std::string(64, 'c'), ""}, TaskStatus::failed, "校验失败: SHA-256 不符"},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (!Sha1::available() || !Sha256::available()) GTEST_SKIP() << "built without hashes";
    const std::string folder = platform::path_to_utf8(out() / std::to_string(n++));
    const auto outcome =
        manager->add_listed_task(hub::file_link(hub::endpoint_for(settings), ref, commit, c.file), folder, c.expected);
    ASSERT_NE(outcome.task_id, 0);
    ASSERT_TRUE(eventually([&] { return manager->snapshot(outcome.task_id)->status != TaskStatus::downloading &&
                                        manager->snapshot(outcome.task_id)->status != TaskStatus::waiting; }, 20.0));
    const auto row = *manager->snapshot(outcome.task_id);
    EXPECT_EQ(row.status, c.status) << c.file << " " << row.error_msg;
    EXPECT_TRUE(row.error_msg.starts_with(c.error)) << row.error_msg;
    EXPECT_EQ(fs::exists(platform::path_from_utf8(folder) / c.file), c.status == TaskStatus::completed);
  }
}

// Names that become one on disk (made safe, or on Windows in any letter case,
// or one file named as another's partial file): both files are kept, the later
// one numbered by the listing's order, and the clash is reported; a file saved
// under another path only to make its name safe is reported too. Paths with
// "." or ".." segments are refused before any request: servers merge those
// segments, escaped too, and would answer with another file's bytes.
TEST_F(Hub, ClashingNamesAreKeptApartAndDotSegmentsRefused) {
  const std::vector<HubFile> files = {
      {"a\tb.txt", "tab", false},
      {"a_b.txt", "underscore", false},
      {"x.bin", make_content(5000, 1), true},
      {"x.bin.part", "a finished file named like a partial one", false},
      {"x.bin.part.json", "{\"not\": \"a record\"}", false},
      {"x.bin.part.new", "new", true},
      {"d\x01/f.txt", "control", false},
      {"d_/f.txt", "underscore folder", false},
      {"README.md", "upper", false},
      {"readme.md", "lower", false},
      {"s/b.txt", "the real s/b.txt", false},
      {"s/./b.txt", "dot", false},
      {"s/t/../b.txt", "dot dot", false},
  };
  stand_in.add({"models", "org/repo", "main", "", files, false});
  const auto ref = *hub::parse_repo_ref("org/repo");
  const Listing listing = list(ref);
  ASSERT_TRUE(listing.ok()) << listing.message;
  ASSERT_EQ(listing.files.size(), files.size());
  const auto result = download(ref, listing, listing.files);

  const bool windows = platform::windows_paths;
  // path in the repository -> where it must be, below out()/repo
  std::vector<std::pair<std::string, std::string>> placed = {
      {"a\tb.txt", "a_b.txt"},
      {"a_b.txt", "a_b (2).txt"},
      {"x.bin", "x.bin"},
      {"x.bin.part", "x.bin (2).part"},
      {"x.bin.part.json", "x.bin.part (2).json"},
      {"x.bin.part.new", "x.bin.part (2).new"},
      {"d\x01/f.txt", "d_/f.txt"},
      {"d_/f.txt", "d_/f (2).txt"},
      {"README.md", "README.md"},
      {"readme.md", windows ? "readme (2).md" : "readme.md"},
      {"s/b.txt", "s/b.txt"},
  };
  std::vector<hub::RepoClash> clashes = {
      {"a_b.txt", "a\tb.txt", "a_b (2).txt"},
      {"x.bin.part", "x.bin", "x.bin (2).part"},
      {"x.bin.part.json", "x.bin", "x.bin.part (2).json"},
      {"x.bin.part.new", "x.bin", "x.bin.part (2).new"},
      {"d_/f.txt", "d\x01/f.txt", "f (2).txt"},
  };
  if (windows) clashes.push_back({"readme.md", "README.md", "readme (2).md"});
  // Every other file placed under another path than its own is named as renamed.
  std::vector<std::pair<std::string, std::string>> renamed;
  for (const auto& [path, where] : placed) {
    const bool clash = std::any_of(clashes.begin(), clashes.end(), [&](const auto& c) { return c.path == path; });
    if (where != path && !clash) renamed.emplace_back(path, where);
  }
  ASSERT_FALSE(renamed.empty());
  const auto check = [&](const hub::RepoAddResult& r, std::size_t added, std::size_t already) {
    EXPECT_EQ(r.added, added);
    EXPECT_EQ(r.already, already);
    std::vector<std::pair<std::string, std::string>> said;
    for (const auto& rename : r.renamed) said.emplace_back(rename.path, rename.saved_as);
    EXPECT_EQ(said, renamed);
    ASSERT_EQ(r.clashes.size(), clashes.size());
    for (std::size_t i = 0; i < clashes.size(); ++i) {
      EXPECT_EQ(r.clashes[i].path, clashes[i].path);
      EXPECT_EQ(r.clashes[i].other_path, clashes[i].other_path);
      EXPECT_EQ(r.clashes[i].saved_as, clashes[i].saved_as);
    }
    ASSERT_EQ(r.refused.size(), 2u);
    EXPECT_EQ(r.refused[0].first, "s/./b.txt");
    EXPECT_EQ(r.refused[1].first, "s/t/../b.txt");
    for (const auto& [path, reason] : r.refused) EXPECT_NE(reason.find(". 或 .."), std::string::npos) << reason;
  };
  check(result, placed.size(), 0);
  for (const auto& row : manager->snapshot()) EXPECT_EQ(row.status, TaskStatus::completed) << row.url << row.error_msg;
  for (const auto& [path, where] : placed) {
    const auto file = std::find_if(files.begin(), files.end(), [&](const HubFile& f) { return f.path == path; });
    EXPECT_EQ(read_all(out() / "repo" / platform::path_from_utf8(where)), file->content) << path;
  }
  // The dot segments asked for nothing (curl would have asked for s/b.txt).
  const std::string resolve_b = "/org/repo/resolve/" + listing.commit + "/s/b.txt";
  EXPECT_EQ(stand_in.api().requests_for(resolve_b).size(), 1u);

  // The names chosen outlive a restart, and a second run finds every file in
  // the list and names the clashes alike.
  ASSERT_TRUE(manager->save_tasks(true));
  make_manager();
  ASSERT_EQ(manager->load_tasks(), static_cast<int>(placed.size()));
  std::set<std::string> names;
  for (const auto& row : manager->snapshot()) names.insert(row.filename);
  EXPECT_TRUE(names.count("a_b (2).txt"));
  EXPECT_TRUE(names.count("x.bin.part (2).json"));
  check(hub::add_repository_files(*manager, platform::path_to_utf8(out()), ref, hub::endpoint_for(settings),
                                  listing.commit, listing.files),
        0, placed.size());
}

// Few resolve requests left in the hub's window: later starts are spread out
// before any 429 comes.
TEST_F(Hub, FewRequestsLeftSlowTheStarts) {
  std::vector<HubFile> files;
  for (int i = 0; i < 4; ++i) files.push_back({"f" + std::to_string(i) + ".bin", make_content(1000, i + 1), true});
  stand_in.add({"models", "org/repo", "main", "", files, false});
  stand_in.set_resolve_rate_limit("\"resolve\";r=3;t=120");
  settings.max_concurrent_tasks = 1;
  const auto ref = *hub::parse_repo_ref("org/repo");
  const Listing listing = list(ref);
  ASSERT_TRUE(listing.ok());
  download(ref, listing, listing.files);
  for (const auto& row : manager->snapshot()) EXPECT_EQ(row.status, TaskStatus::completed) << row.error_msg;
  // The first start knew of no limit and the second took the first of the
  // three left; the others waited their turns, spread over the window.
  std::lock_guard lock(waits_mutex);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_GT(waits[0], 20.0);
  EXPECT_GT(waits[1], waits[0]);
  EXPECT_LE(waits[1], 121.0);
}

// A hostile RateLimit on good answers (nothing left, a reset a day away) holds
// up only later requests to that server, and for no more than the hub's window.
TEST_F(Hub, OneServersRateLimitHoldsUpOnlyItsOwnRequestsAndBriefly) {
  TestHttpServer hostile;
  TestHttpServer other;
  FileBehaviour stalling;
  stalling.extra_headers = {{"RateLimit", "\"resolve\";r=0;t=100000"}};
  hostile.route("/a1.bin", file_handler(make_content(3000, 1), stalling));
  hostile.route("/a2.bin", file_handler(make_content(3000, 2), stalling));
  other.route("/b.bin", file_handler(make_content(3000, 3)));
  settings.max_concurrent_tasks = 1;
  const std::string folder = platform::path_to_utf8(out());
  for (const auto& url : {hostile.url("/a1.bin"), other.url("/b.bin"), hostile.url("/a2.bin")}) {
    ASSERT_NE(manager->add_task_checked(url, folder).task_id, 0);
  }
  ASSERT_TRUE(eventually([&] { return manager->all_tasks_ended(); }, 30.0));
  for (const auto& row : manager->snapshot()) EXPECT_EQ(row.status, TaskStatus::completed) << row.error_msg;
  EXPECT_EQ(read_all(out() / "b.bin"), make_content(3000, 3));
  // b.bin started at once; a2.bin waited once, bounded.
  std::lock_guard lock(waits_mutex);
  EXPECT_EQ(waits, (std::vector<double>{StartPacer::LONGEST_WINDOW}));
}

// Each piece of a file fetched over several connections asks the link again,
// so those requests take their turns as well.
TEST_F(Hub, FewRequestsLeftPaceThePiecesOfALargeFile) {
  const std::string big = make_content(12 << 20, 9);
  stand_in.add({"models", "org/repo", "main", "", {{"big.bin", big, true}}, false});
  stand_in.set_resolve_rate_limit("\"resolve\";r=3;t=120");
  const auto ref = *hub::parse_repo_ref("org/repo");
  const Listing listing = list(ref);
  ASSERT_TRUE(listing.ok());
  download(ref, listing, listing.files);
  const auto row = manager->snapshot().at(0);
  ASSERT_EQ(row.status, TaskStatus::completed) << row.error_msg;
  EXPECT_EQ(read_all(out() / "repo" / "big.bin"), big);
  EXPECT_GE(resolve_requests(), 4u);  // the first request and three pieces
  std::lock_guard lock(waits_mutex);
  EXPECT_GE(waits.size(), 2u);
  for (const double w : waits) EXPECT_LE(w, 121.0);
}

// --- the hub's cache layout -------------------------------------------------

struct CacheLayout : Hub {
  fs::path cache() const { return dir / "缓存 目录"; }
  fs::path repo_dir() const { return cache() / "models--org--repo"; }
  fs::path snapshot(const std::string& commit, const std::string& path) const {
    return repo_dir() / "snapshots" / commit / platform::path_from_utf8(path);
  }
  hub::RepoAddResult add_to_cache(const RepoRef& ref, const Listing& listing) {
    const auto result = hub::add_repository_to_cache(*manager, platform::path_to_utf8(cache()), ref,
                                                     hub::endpoint_for(settings), listing.commit, listing.files);
    EXPECT_TRUE(eventually([&] { return manager->all_tasks_ended(); }, 30.0));
    return result;
  }
  // The files whose bytes were asked for through "/resolve/" so far, by path in the repository.
  std::multiset<std::string> fetched(const std::vector<HubFile>& files) {
    std::multiset<std::string> paths;
    for (const auto& r : stand_in.api().requests()) {
      for (const auto& f : files) {
        if (r.path.ends_with("/" + HubStandIn::encode(f.path))) paths.insert(f.path);
      }
    }
    return paths;
  }
  static std::string blob_of(const HubFile& f) {
    return f.lfs ? HubStandIn::sha256_hex(f.content) : HubStandIn::git_blob_hex(f.content);
  }
  // "../../blobs/<hash>", one more "../" per folder.
  static std::string link_of(const HubFile& f) {
    std::string up = "../../";
    for (const char c : f.path) up += c == '/' ? "../" : "";
    return up + "blobs/" + blob_of(f);
  }
};

std::vector<HubFile> cache_files() {
  auto files = sample_files();
  files.push_back({"sub/__init__.py", "", false});  // the same (empty) blob as empty.txt
  return files;
}

TEST_F(CacheLayout, EveryFileIsLinkedFromItsBlobAndTheTasksShowTheSnapshot) {
  const auto files = cache_files();
  const std::string commit = stand_in.add({"models", "org/repo", "main", "", files, false});
  const auto ref = *hub::parse_repo_ref("org/repo");
  const Listing listing = list(ref);
  ASSERT_TRUE(listing.ok());
  const auto result = add_to_cache(ref, listing);
  EXPECT_EQ(result.added, files.size() - 1);
  EXPECT_EQ(result.shared, 1u);
  EXPECT_TRUE(result.refused.empty());

  std::set<std::string> blobs;
  for (const auto& f : files) {
    const auto path = snapshot(commit, f.path);
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(path))) << f.path;
    EXPECT_EQ(fs::read_symlink(path).generic_string(), link_of(f)) << f.path;
    EXPECT_EQ(read_all(path), f.content) << f.path;
    blobs.insert(blob_of(f));
  }
  EXPECT_EQ(read_all(repo_dir() / "refs" / "main"), commit);

  // Each task shows the path a user opens, also after the list is read again.
  std::set<std::string> shown, expected;
  for (const auto& f : files) {
    if (f.path != "sub/__init__.py") expected.insert(platform::path_to_utf8(snapshot(commit, f.path)));
  }
  for (const auto& row : manager->snapshot()) {
    EXPECT_EQ(row.status, TaskStatus::completed) << row.save_path << " " << row.error_msg;
    EXPECT_EQ(platform::path_to_utf8(platform::path_from_utf8(row.save_dir) / row.filename), row.save_path);
    shown.insert(row.save_path);
  }
  EXPECT_EQ(shown, expected);
  ASSERT_TRUE(manager->save_tasks());
  // Once the list says so, only complete blobs under their hash are left:
  // no partial file, no record of one.
  std::set<std::string> in_blobs;
  for (const auto& e : fs::directory_iterator(repo_dir() / "blobs")) in_blobs.insert(e.path().filename().string());
  EXPECT_EQ(in_blobs, blobs);
  make_manager();
  manager->load_tasks();
  std::set<std::string> reloaded;
  for (const auto& row : manager->snapshot()) {
    EXPECT_EQ(row.status, TaskStatus::completed);
    reloaded.insert(row.save_path);
  }
  EXPECT_EQ(reloaded, expected);
}

// A second revision changing one file fetches that file alone, whether its
// predecessor's tasks are still in the list or a new run finds only the
// blobs; a branch or tag gets its ref, a commit none.
TEST_F(CacheLayout, ASecondRevisionFetchesOnlyWhatChanged) {
  struct Case {
    const char* name;
    bool new_run;
    bool by_commit;
  };
  const Case cases[] = {{"SameList", false, false}, {"NewRun", true, false}, {"ByCommit", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("org/") + (c.new_run ? "n" : "s") + (c.by_commit ? "c" : "b");
    const auto v1 = cache_files();
    auto v2 = v1;
    v2[2].content = make_content(90000, 77);  // one weights file changes
    const std::string commit1 = stand_in.add({"models", id, "main", "", v1, false});
    const std::string commit2 =
        stand_in.add({"models", id, "v2", HubStandIn::sha256_hex(id + " v2").substr(0, 40), v2, false});
    const fs::path repo = cache() / ("models--org--" + id.substr(4));

    auto ref = *hub::parse_repo_ref(id);
    add_to_cache(ref, list(ref));
    const auto before = fetched(v2);
    if (c.new_run) make_manager();
    ref.revision = c.by_commit ? commit2 : "v2";
    const Listing listing = list(ref);
    ASSERT_TRUE(listing.ok());
    const auto result = hub::add_repository_to_cache(*manager, platform::path_to_utf8(cache()), ref,
                                                     hub::endpoint_for(settings), listing.commit, listing.files);
    EXPECT_TRUE(result.refused.empty());
    ASSERT_TRUE(eventually([&] { return manager->all_tasks_ended(); }, 30.0));
    for (const auto& row : manager->snapshot()) EXPECT_EQ(row.status, TaskStatus::completed) << row.error_msg;

    auto after = fetched(v2);
    for (const auto& p : before) after.erase(after.find(p));
    EXPECT_EQ(after, std::multiset<std::string>{v2[2].path});
    std::int64_t size = 0;
    for (const auto& f : v2) {
      size += static_cast<std::int64_t>(f.content.size());
      EXPECT_EQ(read_all(repo / "snapshots" / commit2 / platform::path_from_utf8(f.path)), f.content) << f.path;
      EXPECT_EQ(fs::read_symlink(repo / "snapshots" / commit2 / platform::path_from_utf8(f.path)).generic_string(),
                link_of(f));
    }
    // The first revision is left as it was.
    EXPECT_EQ(read_all(repo / "snapshots" / commit1 / platform::path_from_utf8(v1[2].path)), v1[2].content);
    EXPECT_EQ(read_all(repo / "refs" / "main"), commit1);
    EXPECT_EQ(fs::exists(repo / "refs" / "v2"), !c.by_commit);
    if (!c.by_commit) {
      EXPECT_EQ(read_all(repo / "refs" / "v2"), commit2);
    }
    std::printf("[ measure ] %s: second revision fetched %zu of %zu bytes\n", c.name, v2[2].content.size(),
                static_cast<std::size_t>(size));
  }
}

// Where links cannot be made, each file goes into its snapshot itself and
// blobs/ is left without it; such a task stays completed when the list is read
// again, and a later revision sharing the file gets a copy.
TEST_F(CacheLayout, WithoutLinksTheFilesThemselvesGoIntoTheSnapshot) {
  std::atomic<int> attempts{0};
  make_symlink = [&](const fs::path&, const fs::path&, std::string& error) {
    ++attempts;
    error = "no privilege";
    return false;
  };
  make_manager();
  const auto v1 = cache_files();
  auto v2 = v1;
  v2[0].content = "{\"model_type\": \"changed\"}\n";
  const std::string commit1 = stand_in.add({"models", "org/repo", "main", "", v1, false});
  const std::string commit2 = stand_in.add({"models", "org/repo", "v2", std::string(40, 'f'), v2, false});
  auto ref = *hub::parse_repo_ref("org/repo");
  add_to_cache(ref, list(ref));
  EXPECT_GE(attempts.load(), static_cast<int>(v1.size()));
  for (const auto& f : v1) {
    const auto path = snapshot(commit1, f.path);
    EXPECT_EQ(platform::file_info(path).kind, platform::FileKind::regular) << f.path;
    EXPECT_EQ(read_all(path), f.content) << f.path;
  }
  ASSERT_TRUE(manager->save_tasks());
  EXPECT_TRUE(fs::is_empty(repo_dir() / "blobs"));
  make_manager();
  manager->load_tasks();
  EXPECT_EQ(manager->task_count(), v1.size() - 1);

  ref.revision = "v2";
  const auto result = add_to_cache(ref, list(ref));
  EXPECT_TRUE(result.refused.empty());
  for (const auto& f : v2) EXPECT_EQ(read_all(snapshot(commit2, f.path)), f.content) << f.path;
  for (const auto& row : manager->snapshot()) EXPECT_EQ(row.status, TaskStatus::completed) << row.error_msg;

  // A new run without the list finds the files in the snapshot, checks them
  // and fetches nothing again.
  const auto before = fetched(v2);
  make_manager();
  add_to_cache(ref, list(ref));
  EXPECT_EQ(fetched(v2), before);
  for (const auto& f : v2) {
    EXPECT_EQ(platform::file_info(snapshot(commit2, f.path)).kind, platform::FileKind::regular) << f.path;
    EXPECT_EQ(read_all(snapshot(commit2, f.path)), f.content) << f.path;
  }
  for (const auto& row : manager->snapshot()) EXPECT_EQ(row.status, TaskStatus::completed) << row.error_msg;
}

// Some systems report a link made and make nothing (Wine): each link is
// checked, the files themselves go into the snapshot, every task completes,
// and each says once in its history that it placed its file without links.
TEST_F(CacheLayout, LinksReportedMadeButMissingLeaveTheFilesThemselves) {
  make_symlink = [](const fs::path&, const fs::path&, std::string&) { return true; };
  make_manager();
  const auto files = cache_files();
  const std::string commit = stand_in.add({"models", "org/repo", "main", "", files, false});
  const auto ref = *hub::parse_repo_ref("org/repo");
  const auto result = add_to_cache(ref, list(ref));
  EXPECT_TRUE(result.refused.empty());
  for (const auto& f : files) {
    EXPECT_EQ(platform::file_info(snapshot(commit, f.path)).kind, platform::FileKind::regular) << f.path;
    EXPECT_EQ(read_all(snapshot(commit, f.path)), f.content) << f.path;
  }
  for (const auto& row : manager->snapshot()) {
    EXPECT_EQ(row.status, TaskStatus::completed) << row.save_path << " " << row.error_msg;
    const auto details = manager->details(row.task_id);
    ASSERT_TRUE(details);
    const auto said = std::count_if(details->history.begin(), details->history.end(), [](const TaskEvent& e) {
      return e.kind == TaskEvent::Kind::without_links;
    });
    EXPECT_EQ(said, 1) << row.save_path;
  }
}

// Every name below `top`, not following links: a file's bytes, a link's
// target, or "/" for a folder.
std::map<std::string, std::string> tree(const fs::path& top) {
  std::map<std::string, std::string> names;
  if (!fs::exists(top)) return names;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    const std::string name = e.path().lexically_relative(top).generic_string();
    if (e.is_symlink()) {
      names[name] = "-> " + fs::read_symlink(e.path()).generic_string();
    } else if (e.is_directory()) {
      names[name] = "/";
    } else {
      names[name] = read_all(e.path());
    }
  }
  return names;
}

// Folders of the cache tampered with: a folder on the way that is a link out
// of the cache root refuses the repository (or, inside a snapshot, the file)
// with the reason; a file of other bytes where a snapshot path goes stays,
// and its task fails naming it, with or without links; a cache root that is
// itself a link works. Nothing outside the root changes in any of them.
TEST_F(CacheLayout, TamperedFoldersNeverChangeAnythingOutsideTheRoot) {
  enum class Outcome { repository_refused, file_refused, file_failed, works };
  struct Case {
    const char* name;
    // Sets the tampering up below `root` (the cache root) for `repo`
    // (models--org--tamper) at `commit`, with `outside` the user's folder.
    std::function<void(const fs::path& root, const fs::path& repo, const std::string& commit,
                       const fs::path& outside)>
        set_up;
    Outcome outcome;
    bool links = true;
  };
  const auto link_to = [](const fs::path& link, const fs::path& target) {
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(target, link);
  };
  const std::vector<Case> cases = {
      {"SnapshotFolderLinksOut",
       [&](const fs::path&, const fs::path& repo, const std::string& commit, const fs::path& outside) {
         link_to(repo / "snapshots" / commit, outside);
       },
       Outcome::repository_refused},
      {"BlobsLinkOut",
       [&](const fs::path&, const fs::path& repo, const std::string&, const fs::path& outside) {
         link_to(repo / "blobs", outside);
       },
       Outcome::repository_refused},
      {"RefsLinkOut",
       [&](const fs::path&, const fs::path& repo, const std::string&, const fs::path& outside) {
         link_to(repo / "refs", outside);
       },
       Outcome::repository_refused},
      {"RepositoryFolderLinksOut",
       [&](const fs::path&, const fs::path& repo, const std::string&, const fs::path& outside) {
         link_to(repo, outside);
       },
       Outcome::repository_refused},
      {"FolderInTheSnapshotLinksOut",
       [&](const fs::path&, const fs::path& repo, const std::string& commit, const fs::path& outside) {
         link_to(repo / "snapshots" / commit / "sub", outside);
       },
       Outcome::file_refused},
      {"OtherBytesAtASnapshotPath",
       [&](const fs::path&, const fs::path& repo, const std::string& commit, const fs::path&) {
         write_all(repo / "snapshots" / commit / "config.json", "{\"model_type\": \"mine\"}\n");
       },
       Outcome::file_failed},
      {"OtherBytesAtASnapshotPathWithoutLinks",
       [&](const fs::path&, const fs::path& repo, const std::string& commit, const fs::path&) {
         write_all(repo / "snapshots" / commit / "config.json", "{\"model_type\": \"mine\"}\n");
       },
       Outcome::file_failed, false},
      {"RootIsALink",
       [&](const fs::path& root, const fs::path&, const std::string&, const fs::path&) {
         fs::create_directories(root.parent_path() / "real root");
         link_to(root, root.parent_path() / "real root");
       },
       Outcome::works},
  };
  const std::vector<HubFile> files = {
      {"config.json", "{\"model_type\": \"test\"}\n", false},
      {"weights.bin", make_content(70000, 9), true},
      {"sub/tokenizer.json", "{}", false},
  };
  const std::string commit = stand_in.add({"models", "org/tamper", "main", "", files, false});
  const auto ref = *hub::parse_repo_ref("org/tamper");
  const Listing listing = list(ref);
  ASSERT_TRUE(listing.ok());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = dir / ("case " + std::to_string(++n));
    const fs::path root = base / "缓存";
    const fs::path repo = root / "models--org--tamper";
    const fs::path outside = base / "用户的文件夹";
    // The user's own files, one of them the size the listing gives config.json.
    write_all(outside / "config.json", "{\"model_type\": \"user\"}\n");
    write_all(outside / "weights.bin", "the user's weights");
    write_all(outside / "tokenizer.json", "{ }");
    c.set_up(root, repo, commit, outside);
    const auto before = tree(outside);
    ASSERT_EQ(before.size(), 3u);

    if (c.links) {
      make_symlink = {};
    } else {
      make_symlink = [](const fs::path&, const fs::path&, std::string& error) {
        error = "no privilege";
        return false;
      };
    }
    make_manager();
    const auto result = hub::add_repository_to_cache(*manager, platform::path_to_utf8(root), ref,
                                                     hub::endpoint_for(settings), listing.commit, listing.files);
    ASSERT_TRUE(eventually([&] { return manager->task_count() == 0 || manager->all_tasks_ended(); }, 30.0));
    EXPECT_EQ(tree(outside), before);

    std::map<std::string, TaskSnapshot> rows;  // by snapshot path in the repository
    const fs::path snap = repo / "snapshots" / commit;
    for (const auto& row : manager->snapshot()) {
      rows[platform::path_from_utf8(row.save_path).lexically_relative(snap).generic_string()] = row;
    }
    switch (c.outcome) {
      case Outcome::repository_refused:
        ASSERT_EQ(result.refused.size(), 1u);
        EXPECT_EQ(result.refused[0].first, ref.display());
        EXPECT_NE(result.refused[0].second.find("缓存文件夹以外"), std::string::npos) << result.refused[0].second;
        EXPECT_EQ(manager->task_count(), 0u);
        break;
      case Outcome::file_refused:
        ASSERT_EQ(result.refused.size(), 1u);
        EXPECT_EQ(result.refused[0].first, "sub/tokenizer.json");
        EXPECT_NE(result.refused[0].second.find("缓存文件夹以外"), std::string::npos) << result.refused[0].second;
        EXPECT_EQ(rows.size(), 2u);
        for (const auto& [path, row] : rows) EXPECT_EQ(row.status, TaskStatus::completed) << path << row.error_msg;
        break;
      case Outcome::file_failed: {
        EXPECT_TRUE(result.refused.empty());
        const fs::path mine = snap / "config.json";
        ASSERT_EQ(rows.count("config.json"), 1u);
        EXPECT_EQ(rows["config.json"].status, TaskStatus::failed);
        const std::string why = format_error(rows["config.json"].error);  // as the front ends word it
        EXPECT_NE(why.find(platform::path_to_utf8(mine)), std::string::npos) << why;
        EXPECT_EQ(read_all(mine), "{\"model_type\": \"mine\"}\n");
        // No blob holds other bytes than its name says (records of finished
        // files wait for the list to be saved).
        for (const auto& [name, content] : tree(repo / "blobs")) {
          if (name.ends_with(".part.json")) continue;
          EXPECT_TRUE(name == HubStandIn::git_blob_hex(content) || name == HubStandIn::sha256_hex(content)) << name;
        }
        EXPECT_EQ(rows["weights.bin"].status, TaskStatus::completed) << rows["weights.bin"].error_msg;
        EXPECT_EQ(read_all(snap / "weights.bin"), files[1].content);
        break;
      }
      case Outcome::works:
        EXPECT_TRUE(result.refused.empty());
        EXPECT_EQ(rows.size(), files.size());
        for (const auto& f : files) {
          EXPECT_EQ(rows[f.path].status, TaskStatus::completed) << f.path << " " << rows[f.path].error_msg;
          EXPECT_EQ(read_all(snap / platform::path_from_utf8(f.path)), f.content) << f.path;
        }
        break;
    }
  }
  make_symlink = {};
}

}  // namespace
}  // namespace quorvel::test
