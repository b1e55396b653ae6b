// What the host observes of a module: the record of its service calls,
// the failures injected into them, and the log lines it prints.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "host.h"
#include "net_host.h"

namespace modhost {
namespace {

// Guards `calls`, `armed` and `log_lines`. The atomics can be read without it.
std::mutex record_lock;
std::atomic<bool> recording{false};
std::vector<std::string> calls;

struct armed_failure {
    int remaining;  // calls to let through before the failing one
    long value;
};
// Mirrors the size of `armed`, so that `failure_due` can return without taking the lock when
// nothing is armed.
std::atomic<int> armed_count{0};
// The transparent comparison allows lookup by string_view without building a string.
std::map<std::string, armed_failure, std::less<>> armed;

std::vector<log_line> log_lines;
std::atomic<bool> echo{true};
std::atomic<long> errors{0};

std::string vformat(const char* fmt, va_list ap)
{
    // Longer text is cut to 1023 characters.
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

// A leading level mark ("\001" and a digit) selects the level; without one
// the line is at the default level 4.
int take_level(const char** fmt)
{
    // "\0016text" gives level 6 and moves the caller's pointer to "text". The second character is
    // read only after a mark, so an empty string is fine.
    const char* f = *fmt;
    if (f[0] == '\001' && f[1] >= '0' && f[1] <= '7') {
        *fmt = f + 2;
        return f[1] - '0';
    }
    return 4;
}

void emit(int level, const std::string& text)
{
    {
        // The lock covers only the list, not the output, so lines from several threads may be
        // printed in another order than they are stored.
        std::lock_guard g(record_lock);
        log_lines.push_back({level, text});
    }
    if (echo) {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }
}

void device_line(int level, const net_device* dev, const char* fmt, va_list ap)
{
    // The length is bounded because a name may fill its array without a terminator.
    const std::string name = dev && dev->name[0] ? std::string(dev->name, strnlen(dev->name, ifnamsiz)) : "(unnamed net_device)";
    emit(level, name + ": " + vformat(fmt, ap));
}

}  // namespace

void record_calls(bool on) { recording = on; }

std::vector<std::string> take_calls()
{
    std::lock_guard g(record_lock);
    return std::exchange(calls, {});
}

void note_call(const char* fmt, ...)
{
    // Returns before any formatting, so calls cost little while recording is off.
    if (!recording) return;
    va_list ap;
    va_start(ap, fmt);
    std::string line = vformat(fmt, ap);
    va_end(ap);
    std::lock_guard g(record_lock);
    calls.push_back(std::move(line));
}

void inject_failure(std::string_view service, int nth, long value)
{
    std::lock_guard g(record_lock);
    // `nth` counts from 1: with 3, two calls pass and the third fails. Arming a service again
    // replaces its earlier entry.
    armed[std::string(service)] = {nth - 1, value};
    armed_count = int(armed.size());
}

void clear_failures()
{
    std::lock_guard g(record_lock);
    armed.clear();
    armed_count = 0;
}

bool failure_due(const char* service, long* value)
{
    if (armed_count == 0) return false;
    std::lock_guard g(record_lock);
    auto it = armed.find(std::string_view(service));
    if (it == armed.end()) return false;
    // Counts down one per call; the call that finds 0 is the one that fails.
    if (it->second.remaining-- > 0) return false;
    *value = it->second.value;
    // Each armed failure strikes once; later calls of the service go through.
    armed.erase(it);
    armed_count = int(armed.size());
    // Appended directly because `note_call` would take `record_lock`, which is already held here
    // and is not recursive.
    if (recording) calls.push_back(std::string("  (injected failure of ") + service + ")");
    return true;
}

std::vector<log_line> take_log()
{
    std::lock_guard g(record_lock);
    return std::exchange(log_lines, {});
}

void echo_log(bool on) { echo = on; }

void host_error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const std::string text = "modhost: " + vformat(fmt, ap) + "\n";
    va_end(ap);
    // Counted as well as logged, so the total outlives `take_log`, which empties the list.
    ++errors;
    emit(3, text);
}

long host_errors() { return errors; }

}  // namespace modhost

using modhost::device_line;
using modhost::emit;

extern "C" {

int _printk(const char* fmt, ...)
{
    // The mark has to be stripped before formatting, or it would end up in the text. The returned
    // length therefore excludes it.
    const int level = modhost::take_level(&fmt);
    va_list ap;
    va_start(ap, fmt);
    const std::string text = modhost::vformat(fmt, ap);
    va_end(ap);
    emit(level, text);
    return int(text.size());
}

void netdev_err(const net_device* dev, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    device_line(3, dev, fmt, ap);
    va_end(ap);
}

void netdev_warn(const net_device* dev, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    device_line(4, dev, fmt, ap);
    va_end(ap);
}

void netdev_notice(const net_device* dev, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    device_line(5, dev, fmt, ap);
    va_end(ap);
}

// Prints only for a site the host enabled, whatever the caller checked.
void __dynamic_netdev_dbg(_ddebug* descriptor, const net_device* dev, const char* fmt, ...)
{
    // Recorded even when the site is disabled, and with the bare format string, not the expanded
    // message.
    modhost::note_call("__dynamic_netdev_dbg(%s)", fmt);
    if (!(descriptor->flags & ddebug_flag_print)) return;
    va_list ap;
    va_start(ap, fmt);
    device_line(7, dev, fmt, ap);
    va_end(ap);
}

}  // extern "C"
