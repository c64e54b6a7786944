#include "CacheFile.h"

#include "Profile.h"
#include "ProfileFile.h"
#include "ProfileText.h"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace settings {

std::string g_strCachePath;

namespace {

// A section whose key list comes back as this text counts as empty: it is the default text the
// key count asks the listing for, so a first key of this very name is taken for "no keys".
constexpr std::string_view kEmptyMarker = "__EMPTY__";

int CountEntries(const std::optional<std::vector<profile::Entry>>& entries)
{
    if (!entries || entries->empty() || entries->front().name == kEmptyMarker)
        return 0;
    return static_cast<int>(entries->size());
}

// The value as a caller of the string function sees it in a zero-terminated buffer of
// `chars` + 1: cut at an embedded zero and to `chars` characters.
std::string_view AsBufferText(std::string_view value, size_t chars)
{
    const size_t zero = value.find('\0');
    if (zero != std::string_view::npos)
        value = value.substr(0, zero);
    return value.substr(0, chars);
}

using FileRead = base::Result<std::optional<std::string>>;

// The text of a key of "Halvoran"; nullopt when the file, the section or the key is missing, and
// when the file cannot be read.
std::optional<std::string_view> SettingText(const FileRead& read, const char* key)
{
    if (!read || !*read)
        return std::nullopt;
    return profile::FindValue(**read, kSettingsSection, key);
}

uint32_t AddressValue(const FileRead& read, const char* key, uint32_t defaultValue)
{
    const auto value = SettingText(read, key);
    if (!value)
        return defaultValue;
    if (const auto address = profile::ParseLenientDottedQuad(*value))
        return *address;
    if (const auto number = profile::ParseNumber(*value))
        return static_cast<uint32_t>(*number);
    return defaultValue;
}

int32_t NumberValue(const FileRead& read, const char* key, int32_t defaultValue)
{
    const auto value = SettingText(read, key);
    return value ? profile::ParseNumber(*value).value_or(defaultValue) : defaultValue;
}

// An absolute path from the environment, or empty.
std::string AbsoluteFromEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

// The user's home folder: $HOME, or the user database's entry.
std::string HomeFolder()
{
    std::string home = AbsoluteFromEnvironment("HOME");
    if (home.empty()) {
        std::vector<char> buffer(16384);
        passwd entry {};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0
            && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/')
            home = found->pw_dir;
    }
    return home;
}

// Creates `folder` with mode 0700 unless it exists; its parent must exist.
base::Result<void> MakeFolder(const std::string& folder)
{
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST)
        return base::Ok();
    return base::Fail("cannot create folder '" + folder + "': " + std::strerror(errno), errno);
}

} // namespace

std::string UserCacheFolder()
{
    std::string config = AbsoluteFromEnvironment("XDG_CONFIG_HOME");
    if (config.empty()) {
        const std::string home = HomeFolder();
        if (home.empty())
            return {};
        config = home + (home.back() == '/' ? "" : "/") + ".config";
    }
    while (config.size() > 1 && config.back() == '/')
        config.pop_back();
    return config + (config == "/" ? "" : "/") + "halvoran";
}

std::string CacheFileFor(const std::string& executableDir)
{
    std::string beside = executableDir;
    if (!beside.empty() && beside.back() != '/')
        beside += '/';
    beside += kCacheFileName;
    struct stat info { };
    if (::lstat(beside.c_str(), &info) == 0)
        return beside;
    const std::string folder = UserCacheFolder();
    return folder.empty() ? beside : folder + "/" + kCacheFileName;
}

std::string LocateCacheFile()
{
    std::string exe(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
        if (n < 0) {
            exe.clear();
            break;
        }
        if (static_cast<size_t>(n) < exe.size()) {
            exe.resize(static_cast<size_t>(n));
            break;
        }
        exe.resize(exe.size() * 2);
    }
    // The executable's directory; with no path at all the file is looked for in the current
    // directory, as a failed module path look-up leaves it.
    const size_t slash = exe.rfind('/');
    const std::string path
        = CacheFileFor(slash == std::string::npos ? std::string() : exe.substr(0, slash + 1));
    g_strCachePath = path;
    return path;
}

int CountProfileKeys(const char* section, const std::string& file)
{
    if (section == nullptr)
        return 0;
    const auto read = ReadFileText(file);
    if (!read || !*read)
        return 0;
    return CountEntries(profile::SectionEntries(**read, section));
}

base::Result<void> WriteProfileNumber(
    const char* section, const char* key, int32_t value, const std::string& file)
{
    return WritePrivateProfileString(section, key, std::to_string(value).c_str(), file);
}

uint32_t ReadAddressSetting(const char* key, uint32_t defaultValue, const std::string& file)
{
    return AddressValue(ReadFileText(file), key, defaultValue);
}

int32_t ReadNumberSetting(const char* key, int32_t defaultValue, const std::string& file)
{
    return NumberValue(ReadFileText(file), key, defaultValue);
}

CacheSettings ReadCacheSettings(const std::string& file)
{
    const auto read = ReadFileText(file);
    CacheSettings values;
    values.ipFrom = AddressValue(read, "IpFrom", kDefaultIpFrom);
    values.ipTo = AddressValue(read, "IpTo", kDefaultIpTo);
    values.timeout = NumberValue(read, "Timeout", kDefaultTimeout);
    return values;
}

base::Result<void> WriteCacheSettings(const CacheSettings& values, const std::string& file)
{
    // One replacement for the three keys, with the bytes three writes in this order would leave:
    // written one by one, a writer killed between them, or another window writing at the same
    // time, left a file with keys from two different "Ping!"s.
    const std::string folder = UserCacheFolder();
    if (!folder.empty() && file == folder + "/" + kCacheFileName) {
        const size_t slash = folder.rfind('/');
        if (slash > 0) {
            if (auto made = MakeFolder(folder.substr(0, slash)); !made)
                return made;
        }
        if (auto made = MakeFolder(folder); !made)
            return made;
    }
    const std::pair<const char*, int32_t> keys[] = {
        { "IpFrom", static_cast<int32_t>(values.ipFrom) },
        { "IpTo", static_cast<int32_t>(values.ipTo) },
        { "Timeout", values.timeout },
    };
    return UpdateFileText(file, [&keys](std::string_view current) -> std::optional<std::string> {
        std::string text(current);
        for (const auto& [key, value] : keys) {
            auto next = profile::WithValue(text, kSettingsSection, key, std::to_string(value));
            if (!next)
                return std::nullopt;
            text = std::move(*next);
        }
        return text;
    });
}

base::Result<std::vector<CacheEntry>> ReadCacheHostList(const std::string& file)
{
    // One pass over the file instead of one profile call per entry: the same keys and values,
    // without reading a 100,000-line file 100,000 times.
    std::vector<CacheEntry> list;
    const auto read = ReadFileText(file);
    if (!read)
        return base::Fail(
            "cannot read cache file '" + file + "': " + read.error(), read.failure().code);
    if (!*read)
        return list;
    const auto entries = profile::SectionEntries(**read, kHostSection);
    const int count = CountEntries(entries);
    if (count == 0)
        return list;

    // Entries are looked up by decimal numbers, which have no letters, so the names need no case
    // folding here; the first key of a name wins.
    std::unordered_map<std::string_view, std::string_view> byName;
    byName.reserve(entries->size());
    for (const profile::Entry& entry : *entries)
        byName.try_emplace(entry.name, entry.value);

    list.reserve(static_cast<size_t>(count));
    for (int number = 1; number <= count; ++number) {
        const auto found = byName.find(std::to_string(number));
        if (found == byName.end())
            continue;
        const std::string_view cut = AsBufferText(found->second, kHostEntryChars);
        const std::string_view host = cut.find(':') != std::string_view::npos
            ? AsBufferText(found->second, kHostEntryChars6)
            : cut;
        if (!host.empty())
            list.push_back(CacheEntry { number, std::string(host) });
    }
    return list;
}

} // namespace settings
