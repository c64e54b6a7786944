#pragma once
// What a sweep writes: rows as text (the window's texts), CSV (RFC 4180) or JSON Lines, the
// progress line redrawn on a terminal, and the one function that fills a row's fields from the
// rows and its result. The writers turn values into bytes and nothing else, so that quoting and
// escaping are tested without a test host.

#include "ResultText.h"
#include "SweepRows.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace sweep {

// What a probe reported for a row (the fields of echo::ProbeResult that the output uses).
struct RowResult {
    int32_t value = echo::kNoAnswer; // round-trip time in ms, or kNoAnswer
    uint32_t status = 0; // IP_STATUS code
    uint32_t roundTripUs = 0;
    uint32_t from = 0; // network byte order, 0: none
    uint32_t address = 0; // network byte order, 0: none (a name that did not resolve)
    // An IPv6 row's addresses (address and from are 0); from6 all zeros: none. address6 of a
    // host row is valid only when hasAddress6 (a name that did not resolve has none).
    bool v6 = false;
    bool hasAddress6 = false;
    base::Address6 address6 {};
    base::Address6 from6 {};
};

// One row as the structured formats give it.
struct RowFields {
    uint64_t number = 0; // the place in the whole list of targets, from 1 (a cache row: its key)
    std::string_view host;
    uint32_t address = 0; // host byte order; valid when hasAddress
    bool hasAddress = false;
    echo::Outcome outcome = echo::Outcome::Timeout;
    uint32_t roundTripUs = 0;
    uint32_t status = 0;
    uint32_t from = 0; // network byte order, 0: none
    // An IPv6 row: address6 (when hasAddress) and from6 (all zeros: none) instead.
    bool v6 = false;
    base::Address6 address6 {};
    base::Address6 from6 {};
};

// The fields of `row` of `rows` with `result`; a range row's host text goes into `scratch`.
RowFields FillFields(const Rows& rows, size_t row, const RowResult& result, std::string& scratch);

// The bytes of one row in each format, appended to `out`.
// Text: N, IP and Ping ("-", "<10" or the time), the window's texts, and the outcome word (why a
// "-" is one), separated by tabs.
void AppendTextRow(std::string& out, std::string_view n, std::string_view ip, int32_t value,
    echo::Outcome outcome);
// RFC 4180: fields with a comma, a quote or a line break are quoted, quotes doubled; records end
// with CR LF.
inline constexpr std::string_view kCsvHeader = "row,host,address,outcome,rtt_us,status,from\r\n";
void AppendCsvRow(std::string& out, const RowFields& row);
// One JSON object per line; absent values are null. Host texts are 8-bit text: valid UTF-8
// passes as it is; any other byte above 0x7F is written as the code point of the same number
// (Latin-1), so that the line stays valid JSON.
void AppendJsonRow(std::string& out, const RowFields& row);

// Rows are written through one large buffer: a /8 is 16,777,216 lines.
class Output final {
public:
    explicit Output(std::FILE* out);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void TextRow(std::string_view n, std::string_view ip, int32_t value, echo::Outcome outcome);
    void CsvHeader();
    void CsvRow(const RowFields& row);
    void JsonRow(const RowFields& row);
    void Text(std::string_view text);
    void Line(std::string_view text);
    void Flush();
    bool Failed() const;
    // Everything written, or why not: a full disk must not pass for a sweep that printed its
    // rows. Returns the status to exit with (`status`, or kWriteFailed with a message).
    int Finish(int status, std::FILE* err);

private:
    void FlushWhenFull();

    std::FILE* m_out;
    std::string m_buffer;
    int m_error = 0; // errno of the first failed write
};

// The status line redrawn in place on standard error while a sweep runs, when that is a
// terminal, at most every kRedrawInterval.
class Progress final {
public:
    static constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

    explicit Progress(std::FILE* err);
    void Show(const std::string& line, bool force);
    void Clear();

private:
    std::FILE* m_err;
    bool m_enabled;
    bool m_drawn = false;
    std::chrono::steady_clock::time_point m_last {};
};

} // namespace sweep
