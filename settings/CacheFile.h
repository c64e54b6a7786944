#pragma once
// The cache file "IP.cache": the settings section "Halvoran" (IpFrom, IpTo, Timeout) and the
// hand-kept host list section "IP-cache" (keys 1, 2, 3, ...). It lies beside the executable when
// there is one there, otherwise in the user's configuration folder (LocateCacheFile).

#include "Result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace settings {

inline constexpr const char* kCacheFileName = "IP.cache";
inline constexpr const char* kSettingsSection = "Halvoran";
inline constexpr const char* kHostSection = "IP-cache";
inline constexpr uint32_t kDefaultIpFrom = 0xC0A80001; // 192.168.0.1
inline constexpr uint32_t kDefaultIpTo = 0xC0A800FF; // 192.168.0.255
inline constexpr int32_t kDefaultTimeout = 5000;
inline constexpr size_t kHostEntryChars = 23; // a host entry is read up to this many characters
// An entry with a ':' is an IPv6 literal (no name has one) and is read up to this many: the
// longest text (45, with an embedded dotted quad), brackets and a zone of 15. Cut to 23 it would
// be another address ("fd00::a1:b2:c3:d4:e5:f67" read as "...:f6") or none.
inline constexpr size_t kHostEntryChars6 = 63;

// Set once when the window starts (LocateCacheFile); empty before.
extern std::string g_strCachePath;

// Where the cache file of a program in `executableDir` lies:
// - "IP.cache" beside the executable when that exists (whatever it is: a file, a link, one that
//   cannot be read), so a copy run from its own folder, a build run in place and every file kept
//   beside the program go on being used;
// - otherwise $XDG_CONFIG_HOME/halvoran/IP.cache, or ~/.config/halvoran/IP.cache when
//   XDG_CONFIG_HOME is unset, empty or not an absolute path (the XDG base directory rule): an
//   installed copy's folder (/usr/bin) is no place for a user's file, and most often one the
//   user may not write;
// - beside the executable all the same when there is no home folder to be had ($HOME unset or
//   not absolute and no entry in the user database).
// An empty `executableDir` stands for the current directory ("IP.cache").
std::string CacheFileFor(const std::string& executableDir);

// CacheFileFor the directory of the running executable (/proc/self/exe; the current directory
// when it cannot be read); also stores it in g_strCachePath.
std::string LocateCacheFile();

// The folder the per-user cache file lies in ($XDG_CONFIG_HOME/halvoran or ~/.config/halvoran);
// empty when there is no home folder. WriteCacheSettings creates it (mode 0700) for a file in it.
std::string UserCacheFolder();

// Number of keys in the section (every key counts, duplicates and an empty name included); 0 when
// the section or the file is missing, the section has no keys, or its first key is "__EMPTY__".
int CountProfileKeys(const char* section, const std::string& file);

// The value as a signed decimal ("%i"); the profile write's outcome.
base::Result<void> WriteProfileNumber(
    const char* section, const char* key, int32_t value, const std::string& file);

// Reading one setting of "Halvoran" with its default. ReadAddressSetting also takes a dotted
// quad such as 192.168.0.1, since people edit the file by hand.
uint32_t ReadAddressSetting(const char* key, uint32_t defaultValue, const std::string& file);
int32_t ReadNumberSetting(const char* key, int32_t defaultValue, const std::string& file);

struct CacheSettings {
    uint32_t ipFrom = kDefaultIpFrom;
    uint32_t ipTo = kDefaultIpTo;
    int32_t timeout = kDefaultTimeout;
};
// "IpFrom", then "IpTo", then "Timeout", with their defaults; not validated.
CacheSettings ReadCacheSettings(const std::string& file);
// "IpFrom", "IpTo", "Timeout" in one change of the file, the bytes that three writes in this order
// would leave. For the per-user file (in UserCacheFolder()), that folder and a missing
// configuration folder above it are created first, readable by the user alone (0700); a failure
// with the reason when the file could not be written (nothing of it changed then).
base::Result<void> WriteCacheSettings(const CacheSettings& values, const std::string& file);

struct CacheEntry {
    int key; // the entry's number
    std::string host; // up to kHostEntryChars (kHostEntryChars6) characters, never empty
};
// The host list as the window reads it: count the keys, read entries "1" .. "count", each up to
// 23 characters (an IPv6 literal up to 63; both up to an embedded zero byte), skip empty or
// missing ones. The file is read
// once, so a list of 100,000 entries costs one pass. No file: an empty list. A file that cannot
// be read (a directory, no permission, larger than kMaxProfileFileBytes) fails with a message
// that names it: "cannot read cache file '/home/me/IP.cache': Permission denied".
base::Result<std::vector<CacheEntry>> ReadCacheHostList(const std::string& file);

} // namespace settings
