#pragma once
// Small helpers for the settings tests: a private directory per test, whole-file reads and
// writes, and running a piece of a test in a child process (optionally as user nobody, since the
// tests run as root and root is not stopped by permission bits).

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace settings::test_files {

// A fresh directory (mode 0755, so that user nobody can reach files in it), removed with its
// contents.
class TempDir final {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Dir() const { return m_dir; }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    // The names in the directory, sorted.
    std::vector<std::string> Names() const;

private:
    std::string m_dir;
};

void WriteFile(const std::string& path, const std::string& bytes);
// nullopt when the file cannot be opened.
std::optional<std::string> ReadFile(const std::string& path);

struct ChildResult {
    int status = 0; // as waitpid gives it
    std::string output; // what the child's function returned
};
// Runs `body` in a forked child and hands back its text. With `unprivileged`, a root child first
// drops to user and group nobody (65534); a child that is not root already is unprivileged.
ChildResult RunInChild(const std::function<std::string()>& body, bool unprivileged = false);

// "exit 0", "exit 3", "signal 9": for comparing wait statuses in assertions.
std::string DescribeStatus(int status);

} // namespace settings::test_files
