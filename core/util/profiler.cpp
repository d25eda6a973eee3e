/*
 * Collects phase times in a list per thread and turns them, or the text of a process status file,
 * into report lines on standard error. The render functions only build text, while report and mem
 * fetch the data and write the result. Because each thread has its own list, recording takes no
 * lock, and a report shows only what the calling thread recorded.
 */
#include "profiler.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "../format.hpp"

namespace quorvel::prof {

namespace {

std::vector<Phase>& thread_phases() {
    static thread_local std::vector<Phase> list;
    return list;
}

// Whole seconds and the remaining nanoseconds are converted apart and then added: 2,500,000,000 ns
// gives 2 + 0.5 = 2.5.
double seconds_of(Duration d) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = d - secs;
    return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// The text stands at the left with blanks after it. Text longer than width is kept whole and
// pushes the later columns right.
void pad_left_to(std::string& out, std::string_view s, std::size_t width) {
    out += s;
    if (s.size() < width) out.append(width - s.size(), ' ');
}

void pad_right_to(std::string& out, std::string_view s, std::size_t width) {
    if (s.size() < width) out.append(width - s.size(), ' ');
    out += s;
}

void write_stderr(std::string_view text) {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        std::size_t j = i;
        while (j < line.size() && !is_space(line[j])) ++j;
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

// The whole word must be a number, so "12kB" is refused. from_chars takes no leading plus, hence
// it is stripped first; a second sign is then rejected, or "+-5" would read as -5.
std::optional<double> parse_kb(std::string_view w) {
    if (!w.empty() && w.front() == '+') {
        w.remove_prefix(1);
        if (!w.empty() && (w.front() == '+' || w.front() == '-')) return std::nullopt;
    }
    double v = 0.0;
    auto r = std::from_chars(w.data(), w.data() + w.size(), v, std::chars_format::general);
    if (r.ec != std::errc{} || r.ptr != w.data() + w.size()) return std::nullopt;
    return v;
}

}  // namespace

void add(std::string_view name, Duration d) {
    if (d < Duration{0}) d = Duration{0};
    // The timing guard in the header calls this from its destructor, where an escaping exception
    // would end the process.
    try {
        auto& list = thread_phases();
        for (auto& p : list) {
            if (p.name == name) {
                // Both durations are at least zero, so this subtraction cannot overflow, whereas
                // adding first and checking afterwards could.
                const auto room = Duration::max() - p.duration;
                p.duration = d > room ? Duration::max() : p.duration + d;
                return;
            }
        }
        list.push_back(Phase{std::string(name), d});
    } catch (...) {
        // Out of memory while profiling: the timing is dropped, the fit goes on.
    }
}

void reset() { thread_phases().clear(); }

// The span views the live list: a later add that appends, or a reset, on this thread can leave it
// dangling.
std::span<const Phase> phases() { return thread_phases(); }

std::string render_report(std::span<const Phase> list) {
    double total = 0.0;
    for (const auto& p : list)
        if (p.name.find('.') == std::string::npos) total += seconds_of(p.duration);
    std::string out = format("[quorvel fit profile] top-level phases {:.2}s (nested '.' spans are subsets):\n", total);
    std::vector<const Phase*> order;
    order.reserve(list.size());
    for (const auto& p : list) order.push_back(&p);
    // Longest first; the stable sort keeps phases of equal duration in recording order.
    std::stable_sort(order.begin(), order.end(),
                     [](const Phase* a, const Phase* b) { return a->duration > b->duration; });
    for (const Phase* p : order) {
        const double secs = seconds_of(p->duration);
        out += "  ";
        pad_left_to(out, p->name, 24);
        out += ' ';
        pad_right_to(out, format_fixed(secs, 3), 8);
        out += "s  ";
        if (p->name.find('.') == std::string::npos) {
            // The floor under the total avoids dividing zero by zero when no top-level phase took
            // any time; the share then prints as 0.0.
            pad_right_to(out, format_fixed(100.0 * secs / std::max(total, 1e-9), 1), 5);
            out += '%';
        }
        out += '\n';
    }
    return out;
}

std::optional<std::string> render_mem(std::string_view label, std::string_view status_text) {
    std::optional<double> rss;
    std::optional<double> hwm;
    std::size_t start = 0;
    while (start <= status_text.size()) {
        std::size_t end = status_text.find('\n', start);
        if (end == std::string_view::npos) end = status_text.size();
        const auto words = words_of(status_text.substr(start, end - start));
        if (!words.empty()) {
            std::optional<double> value = words.size() > 1 ? parse_kb(words[1]) : std::nullopt;
            if (words[0] == "VmRSS:") rss = value;
            if (words[0] == "VmHWM:") hwm = value;
        }
        // Ends the scan at the last line, with or without a closing newline. For "a\n" the second
        // turn starts at 2, the size, sees an empty line and stops here.
        if (end == status_text.size()) break;
        start = end + 1;
    }
    // A size whose value is absent or unreadable counts as missing, and one missing size drops the
    // whole line.
    if (!rss || !hwm) return std::nullopt;
    std::string out = "[mem] ";
    pad_left_to(out, label, 22);
    out += " rss ";
    // The sizes are taken as units of 1024 bytes, so 204800 prints as 200.
    pad_right_to(out, format_fixed(*rss / 1024.0, 0), 6);
    out += " MB   peak ";
    pad_right_to(out, format_fixed(*hwm / 1024.0, 0), 6);
    out += " MB\n";
    return out;
}

void report() {
    if (!ENABLED) return;
    write_stderr(render_report(thread_phases()));
}

void mem(std::string_view label) {
    if (!ENABLED) return;
    try {
        std::ifstream in("/proc/self/status");
        if (!in) return;
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return;
        if (auto text_line = render_mem(label, text)) write_stderr(*text_line);
    } catch (...) {
        // Memory lines are best effort.
    }
}

void line(std::string_view text) {
    if (!ENABLED) return;
    write_stderr(text);
}

void emit(std::string_view text) { write_stderr(text); }

}  // namespace quorvel::prof
