// What only Windows shows: a Chinese folder name on its way through settings,
// tasks, the task file and a real download; "\" and reserved device names in
// links; and the program's own folder, where the two JSON files live.
//
// Folder and file names are checked through the system's UTF-16 names
// (path::wstring()), so a name that went through the ANSI code page anywhere
// shows up as a wrong or missing entry.

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "net/proxy.h"
#include "platform/platform.h"

namespace quorvel::test {
namespace {

using platform::path_from_utf8;
using platform::path_to_utf8;

std::vector<std::wstring> names_in(const fs::path& folder) {
  std::vector<std::wstring> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().wstring());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_utf8_file(const fs::path& path) {
  std::string content;
  platform::read_file(path, content);
  return content;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// A temporary folder with "模型下载\子目录" inside it, and managers on a scripted
// transport whose task file lives in that folder too.
class ChineseFolder : public ::testing::Test {
 protected:
  TempDir tmp;
  const fs::path folder = tmp.path() / path_from_utf8("模型下载/子目录");
  const std::string folder_utf8 = path_to_utf8(folder);
  AppSettings settings{folder / "settings.json"};

  std::unique_ptr<DownloadManager> make_manager(std::shared_ptr<ScriptedTransport> transport) {
    DownloadManager::Options options;
    options.transport = std::move(transport);
    options.tasks_file = folder / path_from_utf8("任务.json");
    options.backoff_sleep = [](double, const std::atomic<bool>&) {};
    return std::make_unique<DownloadManager>(settings, options);
  }
};

TEST_F(ChineseFolder, SettingsKeepTheFolderAcrossASaveAndLoad) {
  fs::create_directories(folder);
  settings.default_save_dir = folder_utf8;
  ASSERT_TRUE(settings.save());

  EXPECT_EQ(names_in(tmp.path()), std::vector<std::wstring>{L"模型下载"});
  EXPECT_EQ(names_in(folder), std::vector<std::wstring>{L"settings.json"});
  // Written as UTF-8 text, not escaped and not in the ANSI code page.
  EXPECT_NE(read_utf8_file(folder / "settings.json").find("模型下载"), std::string::npos);

  AppSettings back(folder / "settings.json");
  back.load();
  EXPECT_EQ(back.default_save_dir, folder_utf8);
}

// A download into the Chinese folder is stopped part-way, the list is saved and
// loaded by a new manager (a restart), and the task resumes with a range request,
// appending to the same file.
TEST_F(ChineseFolder, ADownloadIsSavedReloadedAndResumedThere) {
  const std::string link = "http://127.0.0.1:9/models/%E6%9D%83%E9%87%8D.bin";  // 权重.bin
  const std::string body = pattern(20000);
  const std::size_t partial = 3000;

  auto first = std::make_shared<ScriptedTransport>();
  Reply held = ScriptedTransport::ok(body);
  held.hold = true;
  held.hold_after = partial;
  first->script(link, {held});
  {
    auto manager = make_manager(first);
    auto task = EngineAccess::task(*manager, manager->add_task(link, folder_utf8));
    ASSERT_TRUE(task);
    EXPECT_EQ(task->filename, "权重.bin");
    EXPECT_EQ(task->save_path, folder_utf8 + "\\权重.bin");
    ASSERT_TRUE(eventually([&] { return task->downloaded_size == static_cast<std::int64_t>(partial); }));
    manager->save_tasks(true);
  }  // the manager ends its worker; the partial file stays

  ASSERT_EQ(names_in(folder), (std::vector<std::wstring>{L"任务.json", L"权重.bin.part", L"权重.bin.part.json"}));
  EXPECT_EQ(fs::file_size(folder / L"权重.bin.part"), partial);

  auto second = std::make_shared<ScriptedTransport>();
  Reply rest;
  rest.status = 206;
  rest.headers = {{"Content-Range", "bytes 3000-19999/20000"}};
  rest.body = body.substr(partial);
  second->script(link, {rest});
  auto manager = make_manager(second);
  ASSERT_EQ(manager->load_tasks(), 1);
  auto task = EngineAccess::task(*manager, 1);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->save_dir, folder_utf8);
  EXPECT_EQ(task->save_path, folder_utf8 + "\\权重.bin");
  EXPECT_EQ(task->status.load(), TaskStatus::waiting);
  EXPECT_EQ(task->downloaded_size, static_cast<std::int64_t>(partial));

  manager->start_task(1);
  ASSERT_TRUE(eventually([&] { return task->status == TaskStatus::completed; }));
  EXPECT_EQ(second->requests().at(0).range.value_or("none"), "bytes=3000-");
  EXPECT_EQ(read_all(folder / L"权重.bin"), body);
  EXPECT_FALSE(fs::exists(folder / L"权重.bin.part"));
}

// Names as the Windows build derives them (native style) and where the task's
// file lands in a Windows folder.
struct NativeName {
  const char* link;
  const wchar_t* file;
};

class NativeFileName : public ::testing::TestWithParam<NativeName> {};

TEST_P(NativeFileName, IsOneFileInsideTheFolder) {
  const std::string folder = "D:\\模型下载";
  DownloadTask task(1, GetParam().link, folder);
  EXPECT_EQ(path_from_utf8(task.filename).wstring(), GetParam().file);
  EXPECT_EQ(task.output_path().parent_path(), path_from_utf8(folder));
  EXPECT_EQ(task.output_path().lexically_normal().parent_path(), path_from_utf8(folder));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NativeFileName,
    ::testing::Values(NativeName{"https://h/org/m/resolve/main/sub%5Cmodel.safetensors", L"model.safetensors"},
                      NativeName{"https://h/a\\b\\c.bin", L"c.bin"},
                      NativeName{"https://h/x/..%5C..%5CWindows%5Cwin.ini", L"win.ini"},
                      NativeName{"https://h/x/C:%5Cevil.dll", L"evil.dll"},
                      NativeName{"https://h/x/model.bin:stream", L"model.bin_stream"},
                      NativeName{"https://h/x/CON", L"_CON"},
                      NativeName{"https://h/x/nul.txt", L"_nul.txt"},
                      NativeName{"https://h/x/COM1", L"_COM1"},
                      NativeName{"https://h/x/conout$.txt", L"_conout$.txt"},
                      NativeName{"https://h/x/CON.", L"_CON"},
                      NativeName{"https://h/x/aux%20.json", L"_aux .json"},
                      NativeName{"https://h/x/model.bin.", L"model.bin"},
                      NativeName{"https://h/x/weights...%20", L"weights"},
                      NativeName{"https://h/x/...", L"model_file"},
                      NativeName{"https://h/x/%E6%A8%A1%E5%9E%8B.gguf", L"模型.gguf"}));

// Opening "CON" or "NUL" on Windows reaches a device, not a file: the body would
// vanish and the task would still look complete. The renamed names are real files.
TEST(ReservedNames, DownloadIntoRealFiles) {
  TempDir tmp;
  AppSettings settings(tmp / "settings.json");
  settings.max_concurrent_tasks = 0;
  auto transport = std::make_shared<ScriptedTransport>();
  DownloadManager::Options options;
  options.transport = transport;
  options.tasks_file = tmp / "tasks.json";
  DownloadManager manager(settings, options);
  const std::vector<std::pair<std::string, std::wstring>> cases = {
      {"CON", L"_CON"},         {"nul.txt", L"_nul.txt"},         {"COM1", L"_COM1"},
      {"CONIN$", L"_CONIN$"},   {"conout$.txt", L"_conout$.txt"}, {"clock$", L"_clock$"},
      {"model.bin...", L"model.bin"}};
  const std::string folder = path_to_utf8(tmp / "out");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string link = "http://127.0.0.1:9/x/" + cases[i].first;
    transport->script(link, {ScriptedTransport::ok(pattern(5000, static_cast<unsigned>(i + 1)))});
    ASSERT_TRUE(manager.add_task(link, folder));
  }
  ASSERT_TRUE(eventually([&] {
    for (const auto& row : manager.snapshot()) {
      if (row.status != TaskStatus::completed) return false;
    }
    return true;
  })) << EngineAccess::task(manager, 1)->error_msg;
  std::vector<std::wstring> expected;
  for (const auto& c : cases) expected.push_back(c.second);
  std::sort(expected.begin(), expected.end());
  manager.save_tasks();  // the records of finished downloads go once the list has them
  EXPECT_EQ(names_in(tmp / "out"), expected);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(read_all(tmp / "out" / cases[i].second), pattern(5000, static_cast<unsigned>(i + 1))) << cases[i].first;
  }
}

// A folder past MAX_PATH (260 characters): the file, its partial file and its
// record are written there all the same, through "\\?\" names.
TEST(LongPaths, ADownloadPastMaxPathLands) {
  TempDir tmp;
  fs::path folder = tmp.path();
  while (folder.native().size() < 320) folder /= path_from_utf8("长路径-" + std::string(40, 'x'));
  AppSettings settings(tmp / "settings.json");
  settings.max_concurrent_tasks = 0;
  auto transport = std::make_shared<ScriptedTransport>();
  DownloadManager::Options options;
  options.transport = transport;
  options.tasks_file = tmp / "tasks.json";
  DownloadManager manager(settings, options);
  const std::string link = "http://127.0.0.1:9/x/model.bin";
  transport->script(link, {ScriptedTransport::ok(pattern(5000, 7))});
  ASSERT_TRUE(manager.add_task(link, path_to_utf8(folder)));
  ASSERT_TRUE(eventually([&] { return EngineAccess::task(manager, 1)->status == TaskStatus::completed; }))
      << EngineAccess::task(manager, 1)->error_msg;
  std::string content;
  ASSERT_TRUE(platform::read_file(folder / "model.bin", content));
  EXPECT_EQ(content, pattern(5000, 7));
  EXPECT_EQ(platform::file_info(folder / "model.bin").size, 5000);
}

// --- the program's own folder ---------------------------------------------------

fs::path own_exe() {
  std::wstring buffer(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return fs::path(buffer);
}

// Runs `exe` with `arguments` in `working_dir`; returns its exit code, or -1.
int run_process(const fs::path& exe, const std::wstring& arguments, const fs::path& working_dir) {
  std::wstring command = L"\"" + exe.wstring() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, working_dir.c_str(), &startup,
                        &process)) {
    return -1;
  }
  ::CloseHandle(process.hThread);
  DWORD code = static_cast<DWORD>(-1);
  if (::WaitForSingleObject(process.hProcess, static_cast<DWORD>(scaled_ms(120000))) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(process.hProcess, &code);
  }
  ::CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

// The child's side (see main): with default file locations, load settings and the
// task file, report what was found, and save the settings back.
int report_beside_exe(const fs::path& report) {
  AppSettings settings;
  settings.load();
  DownloadManager manager(settings);
  const int loaded = manager.load_tasks();
  settings.speed_limit = 77;
  settings.save();
  const std::string text = path_to_utf8(platform::program_dir()) + "\n" + path_to_utf8(settings.file()) + "\n" +
                           path_to_utf8(manager.tasks_file()) + "\n" + settings.default_save_dir + "\n" +
                           std::to_string(loaded) + "\n";
  return platform::replace_file_atomically(report, text) ? 0 : 1;
}

// A copy of this test program, put in a Chinese folder and started from another
// working folder, finds its folder and the two JSON files beside it.
// 系统代理: the proxy Internet Options name for each link, read through WinHTTP.
// The settings are written into the registry for the test, so it runs under Wine
// only: on a real machine it would change the user's own settings. Only a fixed
// proxy is set (no automatic detection, which would look for a WPAD host).
TEST(SystemProxy, InternetOptionsProxyAndBypassListPerLink) {
  if (!::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) GTEST_SKIP() << "only under Wine";
  const wchar_t* path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  std::vector<BYTE> old(4096);
  DWORD old_size = static_cast<DWORD>(old.size());
  const bool had_old = ::RegQueryValueExW(key, L"DefaultConnectionSettings", nullptr, nullptr, old.data(), &old_size) ==
                       ERROR_SUCCESS;
  // WinINet's layout: magic, a counter, flags (2: a fixed proxy), then each of
  // proxy, bypass list and PAC address as a length and its bytes.
  std::vector<BYTE> blob;
  auto dword = [&](DWORD v) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(v >> (8 * i)));
  };
  auto text = [&](const std::string& t) {
    dword(static_cast<DWORD>(t.size()));
    blob.insert(blob.end(), t.begin(), t.end());
  };
  dword(0x46);
  dword(1);
  dword(2);
  text("http=127.0.0.1:3128;https=127.0.0.1:3129");
  text("<local>;*.corp");
  text("");
  for (int i = 0; i < 8; ++i) dword(0);
  ASSERT_EQ(::RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY, blob.data(),
                             static_cast<DWORD>(blob.size())),
            ERROR_SUCCESS);

  struct Row {
    const char* link;
    const char* proxy;
  } rows[] = {
      {"https://huggingface.co/org/m/resolve/main/w.bin", "http://127.0.0.1:3129"},
      {"http://example.com/w.bin", "http://127.0.0.1:3128"},
      {"https://files.corp/w.bin", ""},
      {"http://nas/w.bin", ""},
      {"https://127.0.0.1:8443/w.bin", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(net::system_proxy_for(row.link).value_or("(the environment)"), row.proxy) << row.link;
  }

  if (had_old) {
    ::RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY, old.data(), old_size);
  } else {
    ::RegDeleteValueW(key, L"DefaultConnectionSettings");
  }
  ::RegCloseKey(key);
}

TEST(ProgramFolder, SettingsAndTasksAreFoundBesideTheExecutable) {
  TempDir tmp;
  const fs::path exe_dir = tmp.path() / path_from_utf8("程序 目录");
  const fs::path work_dir = tmp / "elsewhere";
  fs::create_directories(exe_dir);
  fs::create_directories(work_dir);
  const fs::path exe = exe_dir / path_from_utf8("快速 测试.exe");
  fs::copy_file(own_exe(), exe);
  ASSERT_TRUE(platform::replace_file_atomically(exe_dir / "settings.json",
                                                R"({"default_save_dir": "D:\\模型下载", "speed_limit": 5})"));
  ASSERT_TRUE(platform::replace_file_atomically(exe_dir / "tasks.json", R"({"next_id": 2, "tasks": [
      {"task_id": 1, "url": "https://h/a.bin", "save_dir": "D:\\模型下载", "status": "等待中",
       "progress": 0, "total_size": 0, "downloaded_size": 0, "error_msg": ""}]})"));
  const fs::path report = tmp / "report.txt";

  ASSERT_EQ(run_process(exe, L"--report-beside-exe \"" + report.wstring() + L"\"", work_dir), 0);

  const auto lines = lines_of(read_utf8_file(report));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(path_from_utf8(lines[0]).filename().wstring(), L"程序 目录");
  EXPECT_TRUE(fs::equivalent(path_from_utf8(lines[0]), exe_dir)) << lines[0];
  EXPECT_TRUE(fs::equivalent(path_from_utf8(lines[1]), exe_dir / "settings.json")) << lines[1];
  EXPECT_TRUE(fs::equivalent(path_from_utf8(lines[2]), exe_dir / "tasks.json")) << lines[2];
  EXPECT_EQ(lines[3], "D:\\模型下载");
  EXPECT_EQ(lines[4], "1");
  EXPECT_NE(read_utf8_file(exe_dir / "settings.json").find("\"speed_limit\": 77"), std::string::npos);
  EXPECT_TRUE(names_in(work_dir).empty()) << "nothing may be written to the working folder";
}

}  // namespace
}  // namespace quorvel::test

int main(int argc, char** argv) {
  // Child mode for ProgramFolder: arguments are read as UTF-16, since the report
  // path may hold characters outside the ANSI code page.
  int wargc = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &wargc);
  if (wargv && wargc == 3 && std::wstring(wargv[1]) == L"--report-beside-exe") {
    const std::filesystem::path report(wargv[2]);
    ::LocalFree(wargv);
    return quorvel::test::report_beside_exe(report);
  }
  if (wargv) ::LocalFree(wargv);
  std::printf("ANSI code page: %u\n", ::GetACP());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
