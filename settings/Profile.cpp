#include "Profile.h"

#include "ProfileFile.h"
#include "ProfileText.h"

#include <cerrno>

namespace settings {

namespace {

std::string_view OrEmpty(const char* text)
{
    return text != nullptr ? std::string_view(text) : std::string_view();
}

} // namespace

size_t GetPrivateProfileString(const char* section, const char* key, const char* defaultText,
    char* buffer, size_t size, const std::string& file)
{
    const std::string_view fallback = OrEmpty(defaultText);
    if (buffer == nullptr || size == 0)
        return 0;
    if (section == nullptr) // listing the section names is not offered
        return profile::CopyText(fallback, buffer, size);
    const auto read = ReadFileText(file);
    if (!read || !*read)
        return profile::CopyText(fallback, buffer, size);
    if (key != nullptr) {
        const auto value = profile::FindValue(**read, section, key);
        return profile::CopyText(value ? *value : fallback, buffer, size);
    }
    const auto entries = profile::SectionEntries(**read, section);
    if (!entries || entries->empty())
        return profile::CopyText(fallback, buffer, size);
    return profile::CopyNameList(*entries, buffer, size);
}

int32_t GetPrivateProfileInt(
    const char* section, const char* key, int32_t defaultValue, const std::string& file)
{
    if (section == nullptr || key == nullptr)
        return defaultValue;
    const auto read = ReadFileText(file);
    if (!read || !*read)
        return defaultValue;
    const auto value = profile::FindValue(**read, section, key);
    if (!value)
        return defaultValue;
    return profile::ParseNumber(*value).value_or(defaultValue);
}

base::Result<void> WritePrivateProfileString(
    const char* section, const char* key, const char* value, const std::string& file)
{
    // Deleting a key or a section (a null key or value) is not offered.
    if (section == nullptr || key == nullptr || value == nullptr)
        return base::Fail("cannot write '" + file + "': no section, key or value given", EINVAL);
    // The edit is made on the text as read under the writers' lock, so another writer's change
    // between an earlier read and this write is never undone. A file that exists but cannot be
    // read is never replaced: its text would be lost.
    return UpdateFileText(file, [section, key, value](std::string_view text) {
        return profile::WithValue(text, section, key, value);
    });
}

std::vector<std::string> GetProfileKeyNames(const char* section, const std::string& file)
{
    std::vector<std::string> names;
    if (section == nullptr)
        return names;
    const auto read = ReadFileText(file);
    if (!read || !*read)
        return names;
    if (const auto entries = profile::SectionEntries(**read, section)) {
        names.reserve(entries->size());
        for (const profile::Entry& entry : *entries)
            names.emplace_back(entry.name);
    }
    return names;
}

} // namespace settings
