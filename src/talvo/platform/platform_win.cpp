// The Windows side of the platform layer: wide-character Win32 calls, UTF-8 at the edges.
#include <windows.h>
// After windows.h, which they need.
#include <dpapi.h>
#include <psapi.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "talvo/platform/child_watch.h"
#include "talvo/platform/opener_hooks.h"
#include "talvo/platform/platform.h"
#include "talvo/platform/search_path.h"

namespace talvo::platform {

namespace fs = std::filesystem;

namespace {

std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::optional<std::wstring> wide_env(const wchar_t* name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return std::nullopt;  // unset
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), size));
    return value;
}

}  // namespace

std::vector<std::string> arguments(int, char**) {
    std::vector<std::string> out;
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!args) return out;
    for (int i = 1; i < count; ++i) out.push_back(utf8(args[i]));
    LocalFree(args);
    return out;
}

void prepare_desktop() {
    // SetProcessDpiAwareness lives in shcore.dll, which older Windows lacks: without it the
    // application id is not set either.
    HMODULE shcore = LoadLibraryW(L"shcore.dll");
    if (!shcore) return;
    using SetAwareness = HRESULT(WINAPI*)(int);
    const auto set_awareness = reinterpret_cast<SetAwareness>(
        reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")));
    if (!set_awareness) return;
    set_awareness(1);  // PROCESS_SYSTEM_DPI_AWARE
    SetCurrentProcessExplicitAppUserModelID(L"YORB.Talvo");
}

std::optional<std::string> env(const char* name) {
    const auto v = wide_env(wide(name).c_str());
    if (!v) return std::nullopt;
    return utf8(*v);
}

fs::path home_dir() {
    if (const auto p = wide_env(L"USERPROFILE"); p && !p->empty()) return fs::path(*p);
    const auto drive = wide_env(L"HOMEDRIVE"), path = wide_env(L"HOMEPATH");
    if (drive && path) return fs::path(*drive + *path);
    return fs::current_path();
}

fs::path app_data_dir() {
    if (const auto a = wide_env(L"APPDATA"); a && !a->empty()) return fs::path(*a);
    return home_dir();
}

fs::path executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf);
        }
        buf.resize(buf.size() * 2);  // the path was cut
    }
}

fs::path shipped_dir() {
    // Installed: beside the executable, or in share/talvo as the install rule lays it out;
    // a build-tree run takes them from the sources.
    const fs::path exe = executable_path();
    if (!exe.empty()) {
        std::error_code ec;
        for (const fs::path& dir : {exe.parent_path(), exe.parent_path().parent_path() / "share" / "talvo"})
            if (fs::is_directory(dir / "talvo", ec)) return dir;
    }
    return TALVO_SOURCE_SHARE_DIR;
}

fs::path temp_dir() {
    std::wstring buf(MAX_PATH + 1, L'\0');
    const DWORD n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0 || n > buf.size()) return fs::temp_directory_path();
    buf.resize(n);
    return fs::path(buf);
}

namespace {
// Runs the program without inheriting our handles and reports its exit code from the watch's thread.
bool run_and_report(const std::vector<std::string>& argv, OpenDone done) {
    std::wstring line;
    for (const auto& a : argv) line += (line.empty() ? L"\"" : L" \"") + wide(a) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    static detail::ChildWatch<HANDLE> openers([](HANDLE process) -> std::optional<bool> {
        if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) return std::nullopt;
        DWORD code = 0;
        const bool read = GetExitCodeProcess(process, &code) != 0;
        CloseHandle(process);
        return !read || code == 0;
    });
    openers.watch(pi.hProcess, std::move(done));
    return true;
}
}  // namespace

bool open_with_default_app(const fs::path& file, OpenDone done) {
    auto hook = detail::opener_hook(file, done);
    if (hook.handled) return *hook.handled;
    std::vector<std::string> program = std::move(hook.program);
    if (!program.empty()) {
        program.push_back(utf8(file.wstring()));
        return run_and_report(program, std::move(done));
    }
    // The shell answers at once: a value above 32 means the associated program was started.
    const auto rc =
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32) return false;
    if (done) done(true);
    return true;
}

std::string machine_id() {
    wchar_t guid[64] = {};
    DWORD size = sizeof guid;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                     RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, guid, &size) != ERROR_SUCCESS)
        return {};
    return utf8(guid);
}

std::string computer_name() {
    if (const auto name = wide_env(L"COMPUTERNAME"); name && !name->empty()) return utf8(*name);
    wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    return GetComputerNameW(buf, &size) ? utf8(std::wstring(buf, size)) : std::string();
}

namespace {
// Runs CryptProtectData or CryptUnprotectData (current user, never a prompt) over `data`.
template <typename Call>
std::optional<std::string> dpapi(std::string_view data, Call call) {
    DATA_BLOB in{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
    DATA_BLOB out{};
    if (!call(&in, &out)) return std::nullopt;
    std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return result;
}
}  // namespace

std::string protect(std::string_view secret) {
    auto sealed = dpapi(secret, [](DATA_BLOB* in, DATA_BLOB* out) {
        return CryptProtectData(in, L"Talvo", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out);
    });
    if (!sealed) throw ProtectError("連携の情報を安全に保存できませんでした。");
    return *sealed;
}

std::optional<std::string> unprotect(std::string_view data) {
    return dpapi(data, [](DATA_BLOB* in, DATA_BLOB* out) {
        return CryptUnprotectData(in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out);
    });
}

void set_thread_name(const std::string& name) {
    // Windows 10 1607 and later only: looked up rather than linked.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description) set_description(GetCurrentThread(), wide(name).c_str());
}

// The Windows heap keeps freed memory for reuse on its own.
void tune_memory() {}

// The toolkit reads the system's fonts without a configuration to load first.
std::jthread prepare_fonts() { return {}; }

// ---- Self-update ----------------------------------------------------------------------

const ExecutableFormat& executable_format() {
    static const ExecutableFormat format{"talvo.exe", "Talvo.exe", "Talvo.new.exe", "MZ", "Windows"};
    return format;
}

InstallKind install_kind() {
    // The installed executable finds its shipped files beside it; a build-tree run takes the sources'.
    return shipped_dir() == fs::path(TALVO_SOURCE_SHARE_DIR) ? InstallKind::development : InstallKind::self_updating;
}

fs::path bundle_dir() {
    // The distributed executable keeps its libraries beside it.
    if (!is_distributed_build()) return {};
    return executable_path().parent_path();
}

fs::path make_private_temp_dir(const std::string& prefix) {
    // The user's temporary folder is the user's own; a new folder there inherits its access.
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        wchar_t ending[16];
        swprintf(ending, 16, L"%08x", random());
        const fs::path dir = temp_dir() / (wide(prefix) + ending);
        if (CreateDirectoryW(dir.c_str(), nullptr)) return dir;
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateDirectoryW");
}

namespace {
// One argument as the C runtime's parser reads it back: quoted, with backslashes doubled before quotes.
std::wstring quoted(const std::wstring& arg) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}
}  // namespace

bool start_detached(const fs::path& program, const std::vector<std::string>& args) {
    std::wstring line = quoted(program.wstring());
    for (const auto& a : args) line += L" " + quoted(wide(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

namespace {

// Names, for a child of start_watched, the event with which it reports its start.
constexpr wchar_t START_REPORT_ENV[] = L"TALVO_REPORT_START";
std::atomic<HANDLE> start_report_event{nullptr};

// This process's environment with `name` set to `value`, as CreateProcessW takes it.
std::wstring environment_with(const std::wstring& name, const std::wstring& value) {
    std::wstring block;
    if (wchar_t* env = GetEnvironmentStringsW()) {
        for (const wchar_t* v = env; *v; v += wcslen(v) + 1) {
            const std::wstring var = v;
            if (_wcsnicmp(var.c_str(), (name + L"=").c_str(), name.size() + 1) != 0) block += var + L'\0';
        }
        FreeEnvironmentStringsW(env);
    }
    return block + name + L"=" + value + L'\0' + L'\0';
}

}  // namespace

StartOutcome start_watched(const fs::path& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds wait, bool end_if_silent) {
    std::random_device random;
    const std::wstring name =
        L"Local\\TalvoStarted-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(random());
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    if (!event) return StartOutcome::ended;
    std::wstring line = quoted(program.wstring());
    for (const auto& a : args) line += L" " + quoted(wide(a));
    std::wstring env = environment_with(START_REPORT_ENV, name);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr,
                        &si, &pi)) {
        CloseHandle(event);
        return StartOutcome::ended;
    }
    CloseHandle(pi.hThread);
    // A missing DLL ends the child before its code runs.
    const HANDLE both[2] = {event, pi.hProcess};
    const DWORD r = WaitForMultipleObjects(2, both, FALSE, static_cast<DWORD>(wait.count()));
    const StartOutcome outcome = r == WAIT_OBJECT_0       ? StartOutcome::reported
                                 : r == WAIT_OBJECT_0 + 1 ? StartOutcome::ended
                                                          : StartOutcome::silent;
    if (outcome == StartOutcome::silent && end_if_silent) TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hProcess);
    CloseHandle(event);
    return outcome;
}

void take_start_report() {
    const auto name = wide_env(START_REPORT_ENV);
    if (!name) return;
    SetEnvironmentVariableW(START_REPORT_ENV, nullptr);
    start_report_event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name->c_str());
}

void report_started() {
    if (HANDLE event = start_report_event.exchange(nullptr)) {
        SetEvent(event);
        CloseHandle(event);
    }
}

std::string beside_prefix(const fs::path& target, const std::string& tag) {
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on a literal plus a string.
    std::string prefix(1, '.');
    prefix += utf8(target.filename().wstring());
    prefix += '.';
    prefix += tag;
    prefix += '-';
    return prefix;
}

std::optional<fs::path> copy_beside(const fs::path& source, const fs::path& target, const std::string& tag) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        wchar_t ending[16];
        swprintf(ending, 16, L"%08x", random());
        // The extension stays last: Windows starts and shows programs by it.
        const fs::path copy =
            target.parent_path() / (wide(beside_prefix(target, tag)) + ending + target.extension().wstring());
        if (CopyFileW(source.c_str(), copy.c_str(), TRUE)) return copy;
        if (GetLastError() != ERROR_FILE_EXISTS) break;
    }
    return std::nullopt;
}

bool replace_executable(const fs::path& source, const fs::path& target) {
    // Fails with a sharing violation while the old program still runs from the target.
    return CopyFileW(source.c_str(), target.c_str(), FALSE) != 0;
}

// A desktop session always has one, unless the toolkit was told to draw nowhere (as tests and
// unattended runs do): a box there would wait for a click that never comes.
bool has_display() {
    const std::wstring platform = wide_env(L"QT_QPA_PLATFORM").value_or(L"");
    return !platform.starts_with(L"offscreen") && !platform.starts_with(L"minimal");
}

std::optional<std::vector<fs::path>> loaded_modules() {
    constexpr DWORD MAX_MODULES = 2048;
    constexpr DWORD PATH_CHARS = 520;
    std::vector<HMODULE> handles(MAX_MODULES);
    DWORD needed = 0;
    if (!EnumProcessModules(GetCurrentProcess(), handles.data(), MAX_MODULES * sizeof(HMODULE), &needed))
        return std::nullopt;
    handles.resize(std::min<std::size_t>(needed / sizeof(HMODULE), MAX_MODULES));
    std::vector<fs::path> modules;
    for (const HMODULE module : handles) {
        std::wstring buf(PATH_CHARS, L'\0');
        const DWORD n = GetModuleFileNameW(module, buf.data(), PATH_CHARS);
        if (n == 0) continue;
        buf.resize(n);
        modules.emplace_back(buf);
    }
    return modules;
}

const char* python_program_name() { return "python.exe"; }

bool python_on_path() {
    return detail::some_folder_holds(wide_env(L"PATH").value_or(L""), L';', python_program_name());
}

}  // namespace talvo::platform
