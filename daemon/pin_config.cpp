#include "pin_config.h"
#include "say.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace {

// Longer lines are refused: no pin needs more.
constexpr std::size_t max_line = 1024;
// Faults printed before the rest are only counted.
constexpr unsigned faults_shown = 10;
constexpr int max_fields = 7; // one more than a pin has, to tell too many

struct reader {
    const char *path;
    unsigned faults;
};

// NOLINTNEXTLINE(cert-dcl50-cpp): a printf format, checked as one
__attribute__((format(printf, 3, 4))) void fault(reader &rd, unsigned line_no, const char *fmt, ...)
{
    if (rd.faults++ >= faults_shown)
        return;
    char reason[512];
    va_list ap;
    va_start(ap, fmt);
    // The analyzer of clang 14 takes C++'s va_start for no initialisation.
    int len = std::vsnprintf(reason, sizeof reason, fmt, ap); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(ap);
    if (len < 0)
        reason[0] = '\0';
    if (line_no != 0)
        say("%s:%u: %s", rd.path, line_no, reason);
    else
        say("%s: %s", rd.path, reason);
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// Splits a line into its fields, in place. A field is a run of bytes other
// than spaces and tabs, or a double-quoted text in which \" and \\ stand for
// a quote and a backslash; '#' where a field would begin starts a comment.
// Returns the number of fields, or -1 with the reason in why.
int split_fields(char *line, char *fields[], const char *&why)
{
    int n = 0;
    char *p = line;
    for (;;) {
        while (blank(*p))
            ++p;
        if (*p == '\0' || *p == '#')
            return n;
        if (n == max_fields) {
            why = "more than 6 fields: index, label, chip, line, direction and flags";
            return -1;
        }
        if (*p != '"') {
            fields[n++] = p;
            while (*p != '\0' && !blank(*p)) {
                if (*p == '"') {
                    why = "a quote inside a field: quote the whole label";
                    return -1;
                }
                ++p;
            }
        } else {
            char *out = ++p;
            fields[n++] = out;
            for (;; ++p) {
                if (*p == '\0') {
                    why = "a quote that is not closed";
                    return -1;
                }
                if (*p == '"')
                    break;
                if (*p == '\\') {
                    ++p;
                    if (*p != '"' && *p != '\\') {
                        why = "a backslash in quotes stands only before \\ or \"";
                        return -1;
                    }
                }
                *out++ = *p;
            }
            ++p;
            if (*p != '\0' && !blank(*p)) {
                why = "text right after a closing quote";
                return -1;
            }
            *out = '\0';
        }
        if (*p != '\0')
            *p++ = '\0';
    }
}

// A decimal number of digits alone, at most max. The value is held in 64
// bits, which a 32-bit maximum times ten can't overflow.
bool read_number(const char *text, std::uint32_t max, std::uint64_t &value)
{
    if (*text == '\0')
        return false;
    value = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(*c - '0');
        if (value > max)
            return false;
    }
    return true;
}

struct word {
    const char *text;
    std::uint8_t value;
};

const word dir_words[] = {
    {"input", pin_input},
    {"output-low", pin_output_low},
    {"output-high", pin_output_high},
};

const word flag_words[] = {
    {"active-low", flag_active_low},   {"pull-up", flag_pull_up},
    {"pull-down", flag_pull_down},     {"pull-disable", flag_pull_disable},
    {"open-drain", flag_open_drain},   {"open-source", flag_open_source},
};

constexpr std::uint8_t bias_flags = flag_pull_up | flag_pull_down | flag_pull_disable;
constexpr std::uint8_t drive_flags = flag_open_drain | flag_open_source;

bool check_label(reader &rd, unsigned line_no, const char *label)
{
    std::size_t len = std::strlen(label);
    if (len == 0 || len > ZIDIZ_LABEL_LEN) {
        fault(rd, line_no, "label of %zu bytes, not 1 to %d", len, ZIDIZ_LABEL_LEN);
        return false;
    }
    for (std::size_t i = 0; i < len; ++i) {
        auto byte = static_cast<unsigned char>(label[i]);
        if (byte < 0x20 || byte == 0x7f) {
            fault(rd, line_no, "label byte %zu is 0x%02x, a control byte", i, byte);
            return false;
        }
    }
    if (reads_as_index(label)) {
        fault(rd, line_no, "label \"%s\" reads as an index", label);
        return false;
    }
    return true;
}

bool read_flags(reader &rd, unsigned line_no, char *text, std::uint8_t dir, std::uint8_t &flags)
{
    flags = 0;
    if (std::strcmp(text, "-") == 0)
        return true;
    for (char *name = text; name != nullptr;) {
        char *comma = std::strchr(name, ',');
        if (comma != nullptr)
            *comma = '\0';
        std::uint8_t bit = 0;
        for (const word &w : flag_words) {
            if (std::strcmp(name, w.text) == 0)
                bit = w.value;
        }
        if (bit == 0) {
            fault(rd, line_no, "flag '%s' is none of active-low, pull-up, pull-down, "
                               "pull-disable, open-drain, open-source", name);
            return false;
        }
        if ((flags & bit) != 0) {
            fault(rd, line_no, "flag '%s' given twice", name);
            return false;
        }
        flags = static_cast<std::uint8_t>(flags | bit);
        name = comma != nullptr ? comma + 1 : nullptr;
    }
    if ((flags & bias_flags) & ((flags & bias_flags) - 1)) {
        fault(rd, line_no, "two biases: pull-up, pull-down and pull-disable exclude each other");
        return false;
    }
    if ((flags & drive_flags) == drive_flags) {
        fault(rd, line_no, "open-drain and open-source exclude each other");
        return false;
    }
    if ((flags & drive_flags) != 0 && dir == pin_input) {
        fault(rd, line_no, "open-drain and open-source are for outputs, and this pin is an input");
        return false;
    }
    return true;
}

// Reads one pin's line, its fields split; false if it is refused.
bool read_pin(reader &rd, unsigned line_no, char *fields[], int n, pin_spec &pin)
{
    if (n < 5) {
        fault(rd, line_no, "%d fields, not 5 or 6: index, label, chip, line, direction [flags]", n);
        return false;
    }
    if (n > 6) {
        fault(rd, line_no, "more than 6 fields: index, label, chip, line, direction and flags");
        return false;
    }
    std::memset(&pin, 0, sizeof pin);
    pin.line_no = line_no;
    std::uint64_t value = 0;
    if (!read_number(fields[0], max_pins - 1, value)) {
        fault(rd, line_no, "index '%s' is not a number from 0 to %u", fields[0], max_pins - 1);
        return false;
    }
    pin.idx = static_cast<std::uint16_t>(value);
    if (!check_label(rd, line_no, fields[1]))
        return false;
    std::memcpy(pin.label, fields[1], std::strlen(fields[1]) + 1);
    std::size_t chip_len = std::strlen(fields[2]);
    if (chip_len > chip_name_len) {
        fault(rd, line_no, "chip name of %zu bytes, over %u", chip_len, chip_name_len);
        return false;
    }
    std::memcpy(pin.chip, fields[2], chip_len + 1);
    if (!read_number(fields[3], UINT32_MAX, value)) {
        fault(rd, line_no, "line '%s' is not a number of a chip's line", fields[3]);
        return false;
    }
    pin.offset = static_cast<std::uint32_t>(value);
    bool known = false;
    for (const word &w : dir_words) {
        if (std::strcmp(fields[4], w.text) == 0) {
            pin.dir = w.value;
            known = true;
        }
    }
    if (!known) {
        fault(rd, line_no, "direction '%s' is not input, output-low or output-high", fields[4]);
        return false;
    }
    return n < 6 || read_flags(rd, line_no, fields[5], pin.dir, pin.flags);
}

// Reads the lines of the file into pins (in file order); returns how many.
unsigned read_lines(reader &rd, std::FILE *f, pin_spec *pins)
{
    char line[max_line + 1];
    char *fields[max_fields];
    unsigned count = 0, line_no = 0;
    bool warned_count = false;
    for (;;) {
        std::size_t len = 0;
        bool too_long = false;
        std::size_t control_at = max_line;
        int c = 0;
        while ((c = std::fgetc(f)) != EOF && c != '\n') {
            // A tab separates fields; any other control byte would break the messages' lines.
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                control_at = len < control_at ? len : control_at;
            if (len < max_line)
                line[len++] = static_cast<char>(c);
            else
                too_long = true;
        }
        if (c == EOF && len == 0 && !too_long)
            return count;
        line[len] = '\0';
        ++line_no;
        if (too_long) {
            fault(rd, line_no, "line longer than %zu bytes", max_line);
            continue;
        }
        if (control_at < max_line) {
            fault(rd, line_no, "byte %zu is 0x%02x, a control byte", control_at + 1,
                  static_cast<unsigned char>(line[control_at]));
            continue;
        }
        // Some editors begin a UTF-8 file with one, which no message would show.
        if (line_no == 1 && std::strncmp(line, "\xef\xbb\xbf", 3) == 0) {
            fault(rd, line_no, "a byte-order mark begins the file: save it as UTF-8 without one");
            continue;
        }
        const char *why = nullptr;
        int n = split_fields(line, fields, why);
        if (n < 0) {
            fault(rd, line_no, "%s", why);
            continue;
        }
        if (n == 0)
            continue;
        if (count == max_pins) {
            if (!warned_count)
                fault(rd, line_no, "more than %u pins, the most a map request carries", max_pins);
            warned_count = true;
            continue;
        }
        if (read_pin(rd, line_no, fields, n, pins[count]))
            ++count;
        if (c == EOF)
            return count;
    }
}

int by_label(const void *a, const void *b)
{
    const auto *pa = *static_cast<const pin_spec *const *>(a);
    const auto *pb = *static_cast<const pin_spec *const *>(b);
    int cmp = std::strcmp(pa->label, pb->label);
    return cmp != 0 ? cmp : (pa->line_no > pb->line_no) - (pa->line_no < pb->line_no);
}

int by_line(const void *a, const void *b)
{
    const auto *pa = *static_cast<const pin_spec *const *>(a);
    const auto *pb = *static_cast<const pin_spec *const *>(b);
    int cmp = std::strcmp(pa->chip, pb->chip);
    if (cmp == 0)
        cmp = (pa->offset > pb->offset) - (pa->offset < pb->offset);
    return cmp != 0 ? cmp : (pa->line_no > pb->line_no) - (pa->line_no < pb->line_no);
}

// Labels and lines used twice, each reported at its second use.
void check_twice(reader &rd, pin_spec *pins, unsigned count, const pin_spec **sorted)
{
    for (unsigned i = 0; i < count; ++i)
        sorted[i] = &pins[i];
    std::qsort(sorted, count, sizeof(const pin_spec *), by_label); // NOLINT(bugprone-sizeof-expression)
    for (unsigned i = 1; i < count; ++i) {
        if (std::strcmp(sorted[i]->label, sorted[i - 1]->label) == 0)
            fault(rd, sorted[i]->line_no, "label \"%s\" used twice (first on line %u)",
                  sorted[i]->label, sorted[i - 1]->line_no);
    }
    std::qsort(sorted, count, sizeof(const pin_spec *), by_line); // NOLINT(bugprone-sizeof-expression)
    for (unsigned i = 1; i < count; ++i) {
        const pin_spec &a = *sorted[i - 1], &b = *sorted[i];
        if (std::strcmp(a.chip, b.chip) == 0 && a.offset == b.offset)
            fault(rd, b.line_no, "line %u of %s used twice (first on line %u)", b.offset, b.chip,
                  a.line_no);
    }
}

// Reports indexes given twice and, in a file with no other fault, those not
// below the count; then puts the pins in index order into cfg.
void order_pins(reader &rd, const pin_spec *pins, unsigned count, pin_config &cfg)
{
    bool complete = rd.faults == 0;
    auto *first = static_cast<std::uint32_t *>(std::calloc(max_pins, sizeof(std::uint32_t)));
    cfg.pins = static_cast<pin_spec *>(std::calloc(count != 0 ? count : 1, sizeof(pin_spec)));
    if (first == nullptr || cfg.pins == nullptr) {
        fault(rd, 0, "%s", std::strerror(ENOMEM));
        std::free(first);
        return;
    }
    for (unsigned i = 0; i < count; ++i) {
        const pin_spec &pin = pins[i];
        if (first[pin.idx] != 0)
            fault(rd, pin.line_no, "index %u used twice (first on line %u)", pin.idx,
                  first[pin.idx]);
        else if (complete && pin.idx >= count)
            fault(rd, pin.line_no, "index %u, not below the file's %u pins", pin.idx, count);
        else if (pin.idx < count)
            cfg.pins[pin.idx] = pin;
        first[pin.idx] = pin.line_no;
    }
    cfg.count = count;
    std::free(first);
}

} // namespace

bool reads_as_index(const char *label)
{
    const char *c = label;
    while (*c == ' ')
        ++c;
    bool minus = *c == '-', nonzero = false;
    if (*c == '+' || *c == '-')
        ++c;
    if (*c == '\0')
        return false;
    for (; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        nonzero = nonzero || *c != '0';
    }
    return !minus || !nonzero;
}

int read_config(const char *path, pin_config &cfg)
{
    cfg = pin_config{nullptr, 0};
    reader rd{path, 0};
    std::FILE *f = std::fopen(path, "re");
    if (f == nullptr) {
        fault(rd, 0, "%s", std::strerror(errno));
        return -1;
    }
    // A device such as /dev/zero would be read for ever; a pipe ends.
    struct stat st {};
    if (fstat(fileno(f), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        if (S_ISDIR(st.st_mode))
            fault(rd, 0, "%s", std::strerror(EISDIR));
        else
            fault(rd, 0, "not a regular file");
        static_cast<void>(std::fclose(f));
        return -1;
    }
    auto *pins = static_cast<pin_spec *>(std::calloc(max_pins, sizeof(pin_spec)));
    auto **sorted = static_cast<const pin_spec **>(
        std::calloc(max_pins, sizeof(pin_spec *))); // NOLINT(bugprone-sizeof-expression)
    if (pins == nullptr || sorted == nullptr) {
        fault(rd, 0, "%s", std::strerror(ENOMEM));
    } else {
        unsigned count = read_lines(rd, f, pins);
        if (std::ferror(f))
            fault(rd, 0, "%s", std::strerror(errno));
        else if (count == 0 && rd.faults == 0)
            fault(rd, 0, "no pins");
        check_twice(rd, pins, count, sorted);
        order_pins(rd, pins, count, cfg);
    }
    static_cast<void>(std::fclose(f)); // read only: nothing to lose
    std::free(sorted);
    std::free(pins);
    if (rd.faults > faults_shown)
        say("%s: %u faults in all", path, rd.faults);
    if (rd.faults == 0)
        return 0;
    free_config(cfg);
    return -1;
}

void free_config(pin_config &cfg)
{
    std::free(cfg.pins);
    cfg = pin_config{nullptr, 0};
}
