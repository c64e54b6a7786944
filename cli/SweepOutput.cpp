/*
 * Turns one row's result into a text, CSV or JSON line and gathers the lines in memory before they
 * reach the stream. FillFields first merges the row table with the probe result, and the Append
 * functions then format those fields without doing any I/O. Output calls them on its own buffer
 * and remembers the first write error, which Finish turns into the exit status. Progress draws on
 * a separate stream and shares no state with Output.
 */
#include "SweepOutput.h"

#include "Sweep.h"
#include "SweepMessage.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <unistd.h>

namespace sweep {
namespace {

constexpr size_t kFlushAt = 1 << 20;
constexpr char kHex[] = "0123456789abcdef";

// 24 characters hold any 64-bit value (at most 20 digits), so the conversion cannot run out of
// room and its error code is not looked at.
void Number(std::string& out, uint64_t value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Takes host byte order, highest byte first: 0xC0000201 gives 192.0.2.1. A value in network order
// must go through ntohl before it gets here.
void Dotted(std::string& out, uint32_t addressHost)
{
    Number(out, addressHost >> 24);
    out.push_back('.');
    Number(out, (addressHost >> 16) & 0xFF);
    out.push_back('.');
    Number(out, (addressHost >> 8) & 0xFF);
    out.push_back('.');
    Number(out, addressHost & 0xFF);
}

// A text such as a"b,c comes out as "a""b,c"; one without special characters is copied unquoted.
void CsvField(std::string& out, std::string_view text)
{
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.append(text);
        return;
    }
    out.push_back('"');
    for (const char c : text) {
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

// Length of the well-formed UTF-8 sequence at the start of `text`, 0 when there is none.
size_t Utf8SequenceLength(std::string_view text)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        min = 0x80;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        min = 0x800;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        min = 0x10000;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, which reads the continuation bytes without a check of its own.
    if (text.size() < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the last code point. E0 80 80, for
    // example, decodes to 0, below the 0x800 that three bytes must at least encode.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return length;
}

void JsonEscapedByte(std::string& out, unsigned char c)
{
    out.append("\\u00");
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
}

void JsonString(std::string& out, std::string_view text)
{
    out.push_back('"');
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7F) {
            JsonEscapedByte(out, c);
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (const size_t length = Utf8SequenceLength(text.substr(i)); length > 0) {
            out.append(text.substr(i, length));
            // The loop's own increment steps over the last byte of the sequence.
            i += length - 1;
        } else {
            JsonEscapedByte(out, c);
        }
    }
    out.push_back('"');
}

bool HasRouter(const RowFields& r)
{
    return (r.outcome == echo::Outcome::Unreachable || r.outcome == echo::Outcome::Prohibited)
        && (r.v6 ? r.from6 != base::Address6 {} : r.from != 0);
}

// A row's address, dotted or IPv6 text.
void AddressText(std::string& out, const RowFields& r)
{
    if (r.v6)
        out.append(base::FormatAddress6(r.address6));
    else
        Dotted(out, r.address);
}

// Unlike address, from is still in network byte order here, hence the ntohl.
void RouterText(std::string& out, const RowFields& r)
{
    if (r.v6)
        out.append(base::FormatAddress6(r.from6));
    else
        Dotted(out, ntohl(r.from));
}

// The callback's text goes between the quotes unescaped, so it must produce only characters that
// JSON allows there, as address texts do.
void JsonText(std::string& out, bool present, const RowFields& r,
    void (*text)(std::string&, const RowFields&))
{
    if (!present) {
        out.append("null");
        return;
    }
    out.push_back('"');
    text(out, r);
    out.push_back('"');
}

} // namespace

// For a range row, fields.host points into scratch, so the fields must be written out before
// scratch is changed or reused for another row.
RowFields FillFields(const Rows& rows, size_t row, const RowResult& result, std::string& scratch)
{
    RowFields fields;
    fields.number = rows.NumberOf(row);
    fields.host = rows.HostOf(row, scratch);
    const bool range = rows.IsRangeRow(row);
    const Segment& segment = rows.SegmentOf(row);
    // A range knows its family from its segment; a host row, which may be a name, learns it from
    // the result.
    if (segment.v6 || (!range && result.v6)) {
        fields.v6 = true;
        fields.hasAddress = range || result.hasAddress6;
        fields.address6 = range ? rows.Address6Of(row) : result.address6;
        fields.from6 = result.from6;
    } else {
        fields.hasAddress = range || result.address != 0;
        // Both branches end in host byte order: the row table computes it that way, while the
        // result holds network order.
        fields.address = range ? rows.AddressOf(row) : ntohl(result.address);
    }
    fields.status = result.status;
    fields.outcome = echo::OutcomeOf(result.value, result.status);
    fields.roundTripUs = result.roundTripUs;
    fields.from = result.from;
    return fields;
}

void AppendTextRow(
    std::string& out, std::string_view n, std::string_view ip, int32_t value, echo::Outcome outcome)
{
    out.append(n);
    out.push_back('\t');
    out.append(ip);
    out.push_back('\t');
    if (value == echo::kNoAnswer)
        out.push_back('-');
    else if (value == 0)
        out.append("<10");
    else
        Number(out, static_cast<uint32_t>(value));
    out.push_back('\t');
    out.append(echo::OutcomeName(outcome));
    out.push_back('\n');
}

void AppendCsvRow(std::string& out, const RowFields& r)
{
    Number(out, r.number);
    out.push_back(',');
    CsvField(out, r.host);
    out.push_back(',');
    if (r.hasAddress)
        AddressText(out, r);
    out.push_back(',');
    out.append(echo::OutcomeName(r.outcome));
    out.push_back(',');
    // The time is left empty without an answer, so that a stored 0 is not read as a measured time.
    if (r.outcome == echo::Outcome::Answer)
        Number(out, r.roundTripUs);
    out.push_back(',');
    Number(out, r.status);
    out.push_back(',');
    if (HasRouter(r))
        RouterText(out, r);
    out.append("\r\n");
}

void AppendJsonRow(std::string& out, const RowFields& r)
{
    out.append("{\"row\":");
    Number(out, r.number);
    out.append(",\"host\":");
    JsonString(out, r.host);
    out.append(",\"address\":");
    JsonText(out, r.hasAddress, r, AddressText);
    out.append(",\"outcome\":\"");
    out.append(echo::OutcomeName(r.outcome));
    out.append("\",\"rtt_us\":");
    if (r.outcome == echo::Outcome::Answer)
        Number(out, r.roundTripUs);
    else
        out.append("null");
    out.append(",\"status\":");
    Number(out, r.status);
    out.append(",\"from\":");
    JsonText(out, HasRouter(r), r, RouterText);
    out.append("}\n");
}

// ---- Output ----

Output::Output(std::FILE* out)
    : m_out(out)
{
    // The row that crosses the threshold is appended before the flush, so the extra room spares
    // the buffer a reallocation for rows of ordinary length.
    m_buffer.reserve(kFlushAt + 2048);
}

// Writes what is left but cannot report a failure; call Finish first to learn of one.
Output::~Output()
{
    Flush();
}

void Output::TextRow(std::string_view n, std::string_view ip, int32_t value, echo::Outcome outcome)
{
    AppendTextRow(m_buffer, n, ip, value, outcome);
    FlushWhenFull();
}

void Output::CsvHeader()
{
    m_buffer.append(kCsvHeader);
}

void Output::CsvRow(const RowFields& row)
{
    AppendCsvRow(m_buffer, row);
    FlushWhenFull();
}

void Output::JsonRow(const RowFields& row)
{
    AppendJsonRow(m_buffer, row);
    FlushWhenFull();
}

// Does not check the buffer's size; the text waits for the next row or an explicit flush.
void Output::Text(std::string_view text)
{
    m_buffer.append(text);
}

void Output::Line(std::string_view text)
{
    m_buffer.append(text);
    m_buffer.push_back('\n');
}

// The buffer is emptied even when the write fails, so a long sweep onto a full disk does not grow
// in memory. Only the first errno is kept, as later ones may hide the cause.
void Output::Flush()
{
    if (!m_buffer.empty()
        && std::fwrite(m_buffer.data(), 1, m_buffer.size(), m_out) != m_buffer.size()
        && m_error == 0)
        m_error = errno;
    m_buffer.clear();
    if (std::fflush(m_out) != 0 && m_error == 0)
        m_error = errno;
}

// The stream's own error flag also counts, for a failure that left no errno in m_error.
bool Output::Failed() const
{
    return m_error != 0 || std::ferror(m_out);
}

// Flushes before judging, because a write error may surface only when the last bytes go out. A
// failed write replaces whatever status was passed in.
int Output::Finish(int status, std::FILE* err)
{
    Flush();
    if (!Failed())
        return status;
    Message(err,
        std::string("cannot write the results: ")
            + (m_error != 0 ? std::strerror(m_error) : "write error"));
    return kWriteFailed;
}

void Output::FlushWhenFull()
{
    if (m_buffer.size() >= kFlushAt)
        Flush();
}

// ---- Progress ----

Progress::Progress(std::FILE* err)
    : m_err(err)
    , m_enabled(::isatty(::fileno(err)) == 1)
{
}

// A forced line ignores the interval but still restarts it; nothing is drawn when the stream is
// not a terminal.
void Progress::Show(const std::string& line, bool force)
{
    if (!m_enabled)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - m_last < kRedrawInterval)
        return;
    m_last = now;
    std::fprintf(m_err, "\r%s", line.c_str());
    std::fflush(m_err);
    m_drawn = true;
}

void Progress::Clear()
{
    if (m_drawn) {
        // Returns to the first column and erases to the end of the line, so that later output does
        // not mix with the remains of the status line.
        std::fputs("\r\033[K", m_err);
        std::fflush(m_err);
    }
    m_drawn = false;
}

} // namespace sweep
