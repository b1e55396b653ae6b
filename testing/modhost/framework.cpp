// The unit-test framework "kunit" as the module host presents it: runs the
// suites a module lists, takes failure reports, prints verdicts.
//
// A check records its location in the test context's `last_seen` before it
// compares, and in the self-test modules the comparison itself is decided at
// build time.  To see those stores, the context lives alone on a page that
// is read-only while a case runs: each store faults, the handler opens the
// page and single-steps the store, and the trap after it takes the new
// location and closes the page again.
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "host.h"
#include "net_host.h"

// Runs a suite's cases one at a time, each on its own context page, and gathers what happens into
// a per-run record. A case ends by returning, or by a jump back to its runner from a failed
// assertion or a fault. Signal handlers and failure reporters get no pointer to that record, so
// they find it through a global that is set just for the duration of a run. The formatters append
// to a text stream, which joins the run's log and is printed once the case is over.
struct kunit_stream {
    std::string text;
};

namespace modhost {
namespace {

constexpr size_t page_size = 4096;
constexpr u64 trap_flag = 0x100;

// Kept outside the context page, so the handlers and reporters can write to it while that page is
// read-only.
struct case_run {
    kunit* context = nullptr;
    bool failed = false;
    std::string log;            // failure reports of this run
    // The file pointers are stored raw and checked when printed, so the module must still be
    // placed then.
    std::vector<kunit_loc> seen;  // locations, in store order
    sigjmp_buf abort_to;
    // Tells a fault from a failed assertion, since both jump back with the same value.
    bool crashed = false;
    std::string crash;
};

case_run* current = nullptr;
// Set from the moment a fault opens the page until the trap closes it.
volatile sig_atomic_t store_pending = 0;
// Saved at the fault so that the trap handler can tell which field was stored.
volatile uintptr_t store_address = 0;

bool in_context_page(uintptr_t a)
{
    const auto base = reinterpret_cast<uintptr_t>(current ? current->context : nullptr);
    return current && a >= base && a < base + page_size;
}

void on_segv(int, siginfo_t* si, void* uc_)
{
    // Comes first because a port instruction in user mode also raises SIGSEGV; once it is
    // emulated, the module simply resumes.
    if (emulate_port_access(uc_)) return;
    auto* uc = static_cast<ucontext_t*>(uc_);
    const auto addr = reinterpret_cast<uintptr_t>(si->si_addr);
    // A second fault while a step is pending means that opening the page did not help, so it
    // counts as a crash instead of retrying forever.
    if (in_context_page(addr) && !store_pending) {
        mprotect(current->context, page_size, PROT_READ | PROT_WRITE);
        store_pending = 1;
        store_address = addr;
        // Changes the saved flags, not the live ones: when the handler returns, the same store
        // runs again, now succeeds, and traps right after.
        uc->uc_mcontext.gregs[REG_EFL] |= trap_flag;
        return;
    }
    if (current) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "fault at address 0x%llx, instruction 0x%llx", (unsigned long long)addr,
                      (unsigned long long)uc->uc_mcontext.gregs[REG_RIP]);
        current->crash = buf;
        current->crashed = true;
        siglongjmp(current->abort_to, 1);
    }
    // With no case to blame, the default action is restored; returning repeats the faulting
    // instruction, which then ends the process.
    signal(SIGSEGV, SIG_DFL);
}

void on_trap(int, siginfo_t*, void* uc_)
{
    auto* uc = static_cast<ucontext_t*>(uc_);
    if (!store_pending || !current) return;
    // Left set, the flag would raise a trap after every further instruction.
    uc->uc_mcontext.gregs[REG_EFL] &= ~trap_flag;
    // A location is complete when its line is written (the file goes first).
    const auto line_at = reinterpret_cast<uintptr_t>(&current->context->last_seen.line);
    // A store to the file field also opens and closes the page but adds nothing here, so each
    // location is recorded once, with both halves in place.
    if (store_address >= line_at && store_address < line_at + sizeof(u32))
        current->seen.push_back({current->context->last_seen.line, current->context->last_seen.file});
    store_pending = 0;
    mprotect(current->context, page_size, PROT_READ);
}

}  // namespace

void install_fault_handlers()
{
    static bool done = false;
    if (done) return;
    struct sigaction sa{};
    sa.sa_sigaction = on_segv;
    // SA_NODEFER keeps the signal unblocked inside its handler, which may leave by a jump and
    // never return.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    sa.sa_sigaction = on_trap;
    sigaction(SIGTRAP, &sa, nullptr);
    done = true;
}

namespace {

// Text a module handed over, read only inside its arena.
std::string module_text(const loaded_module& m, const char* p)
{
    const auto a = reinterpret_cast<uintptr_t>(p);
    const auto lo = reinterpret_cast<uintptr_t>(m.arena);
    // The end is exclusive: with an arena at 0x1000 of size 0x2000, 0x2ff0 leaves 16 bytes to
    // search and 0x3000 is refused.
    if (!p || a < lo || a >= lo + m.arena_size) return "(text outside the module)";
    const size_t room = lo + m.arena_size - a;
    const void* end = std::memchr(p, 0, room);
    return end ? std::string(p) : "(unterminated text)";
}

// The failure reporters are called by the module without a module argument, so they take the arena
// bounds from here.
const loaded_module* running_module = nullptr;

// Runs one case (or one parameter run) on a fresh context page.
void run_once(kunit_case* c, const void* param, u32 index, case_run* cr)
{
    // Anonymous memory starts zeroed, so context fields not set below are zero.
    void* page = mmap(nullptr, page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    auto* ctx = static_cast<kunit*>(page);
    ctx->name = c->name;
    ctx->param_value = param;
    ctx->param_index = index;
    ctx->status = KUNIT_SUCCESS;
    cr->context = ctx;
    current = cr;
    install_fault_handlers();
    // Zero on the direct call, 1 after a jump; either way control reaches the cleanup below. The
    // second argument also saves the signal mask for the jump to restore.
    if (sigsetjmp(cr->abort_to, 1) == 0) {
        // Must follow the setup writes above, which would otherwise fault and be taken for the
        // case's own stores.
        mprotect(page, page_size, PROT_READ);
        c->run_case(ctx);
    }
    mprotect(page, page_size, PROT_READ | PROT_WRITE);
    // A crash in the middle of a step leaves this set, and the next run's first store would then
    // be taken for a crash.
    store_pending = 0;
    current = nullptr;
    munmap(page, page_size);
    if (cr->crashed) {
        cr->failed = true;
        cr->log += "    case crashed: " + cr->crash + "\n";
    }
}

void print_run(FILE* out, const case_run& cr, const settings& s, const loaded_module& m)
{
    if (s.trace_locations)
        for (const auto& l : cr.seen) std::fprintf(out, "    seen %s:%u\n", module_text(m, l.file).c_str(), l.line);
    std::fputs(cr.log.c_str(), out);
}

}  // namespace

void run_suite(kunit_suite* suite, const loaded_module& m, const settings& s, FILE* out, run_result* r)
{
    running_module = &m;
    std::fprintf(out, "suite %s\n", suite->name);
    int passed = 0, failed = 0;
    // The array ends at an entry without a run routine. A suite with no cases prints PASS.
    for (kunit_case* c = suite->test_cases; c && c->run_case; ++c) {
        const std::string cname = module_text(m, c->name);
        bool case_failed = false;
        if (!c->generate_params) {
            case_run cr;
            run_once(c, nullptr, 0, &cr);
            print_run(out, cr, s, m);
            case_failed = cr.failed;
        } else {
            char desc[kunit_param_desc_size];
            const void* param = nullptr;
            u32 index = 0;
            for (;;) {
                std::memset(desc, 0, sizeof desc);
                // The generator gets the previous parameter and returns the next, with null both
                // starting and ending the series. Three values give runs 0, 1 and 2; no values at
                // all let the case pass.
                param = c->generate_params(param, desc);
                if (!param) break;
                desc[sizeof desc - 1] = '\0';
                case_run cr;
                run_once(c, param, index++, &cr);
                print_run(out, cr, s, m);
                std::fprintf(out, "    %s [%s]\n", cr.failed ? "FAIL" : "PASS", desc);
                // One failing run fails the whole case, but the remaining parameters still run.
                case_failed |= cr.failed;
            }
        }
        c->status = case_failed ? KUNIT_FAILURE : KUNIT_SUCCESS;
        std::fprintf(out, "  %s %s\n", case_failed ? "FAIL" : "PASS", cname.c_str());
        (case_failed ? failed : passed)++;
    }
    std::fprintf(out, "suite %s: %s\n", suite->name, failed ? "FAIL" : "PASS");
    // Totals add up over suites and count cases, not parameter runs: three runs with one failure
    // add 1 to failed.
    r->passed += passed;
    r->failed += failed;
    ++r->suites;
    running_module = nullptr;
}

}  // namespace modhost

using modhost::current;

extern "C" {

void __kunit_do_failed_assertion(kunit* test, const kunit_loc* loc, kunit_assert_type type, const void* assert,
                                 kunit_assert_format_t format, const char* fmt, ...)
{
    // Also keeps the jump below from using a run that has already ended.
    if (!current || test != current->context) {
        std::fprintf(stderr, "modhost: failure report outside a running case ignored\n");
        return;
    }
    const auto& m = *modhost::running_module;
    char message[256] = "";
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(message, sizeof message, fmt, ap);
        va_end(ap);
    }
    kunit_stream stream;
    stream.text = std::string("    ") + (type == KUNIT_EXPECTATION ? "expectation" : "assertion") + " failed at " +
                  modhost::module_text(m, loc->file) + ":" + std::to_string(loc->line) + "\n";
    // Without a format string the formatter gets null, not an empty message, and leaves the
    // message line out.
    format(assert, fmt ? message : nullptr, &stream);
    current->log += stream.text;
    current->failed = true;
    // An assertion ends its case; an expectation lets it go on.
    if (type != KUNIT_EXPECTATION) siglongjmp(current->abort_to, 1);
}

// Values print as unsigned 64-bit numbers, so a negative one appears in two's complement.
void kunit_binary_assert_format(const void* assert, const char* message, kunit_stream* stream)
{
    const auto* a = static_cast<const kunit_binary_assert*>(assert);
    const auto& m = *modhost::running_module;
    const std::string left = modhost::module_text(m, a->text->left_text);
    const std::string right = modhost::module_text(m, a->text->right_text);
    // Holds just the number part, at most 46 characters; the operand text has no such bound and is
    // joined as a string.
    char buf[128];
    stream->text += "      " + left + " " + modhost::module_text(m, a->text->operation) + " " + right + "\n";
    std::snprintf(buf, sizeof buf, " is %llu (0x%llx)\n", (unsigned long long)a->left_value, (unsigned long long)a->left_value);
    stream->text += "      " + left + buf;
    std::snprintf(buf, sizeof buf, " is %llu (0x%llx)\n", (unsigned long long)a->right_value, (unsigned long long)a->right_value);
    stream->text += "      " + right + buf;
    if (message) stream->text += std::string("      ") + message + "\n";
}

void kunit_mem_assert_format(const void* assert, const char* message, kunit_stream* stream)
{
    const auto* a = static_cast<const kunit_mem_assert*>(assert);
    const auto& m = *modhost::running_module;
    const std::string left = modhost::module_text(m, a->text->left_text);
    const std::string right = modhost::module_text(m, a->text->right_text);
    stream->text += "      " + left + " " + modhost::module_text(m, a->text->operation) + " " + right + " (" +
                    std::to_string(a->size) + " bytes)\n";
    const auto* l = static_cast<const u8*>(a->left_value);
    const auto* r = static_cast<const u8*>(a->right_value);
    // The shorter name is padded to this width so that both dumps and the marks line up.
    const size_t width = std::max(left.size(), right.size());
    auto dump = [&](const std::string& name, const u8* p) {
        std::string line = "      " + name + std::string(width - name.size(), ' ') + " is";
        // A space, two hex digits and the terminator.
        char b[4];
        for (u64 i = 0; i < a->size; ++i) {
            std::snprintf(b, sizeof b, " %02x", p[i]);
            line += b;
        }
        stream->text += line + "\n";
    };
    dump(left, l);
    dump(right, r);
    // The three trailing spaces stand under " is"; after them each byte takes three columns, as in
    // the dumps. For 01 02 03 against 01 ff 03, the carets fall under the second byte.
    std::string marks = "      " + std::string(width, ' ') + "   ";
    for (u64 i = 0; i < a->size; ++i) marks += l[i] != r[i] ? " ^^" : "   ";
    while (!marks.empty() && marks.back() == ' ') marks.pop_back();
    stream->text += marks + "\n";
    if (message) stream->text += std::string("      ") + message + "\n";
}

}  // extern "C"
