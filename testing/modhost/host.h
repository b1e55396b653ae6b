// The module host: a user-space stand-in for the host kernel's module
// loader, its exported services and its unit-test framework "kunit".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modfile.h"
#include "tavik/module/kunit.h"

namespace modhost {

// One symbol the host offers to modules, and the module that provides it
// ("" for the host itself, "kunit" for the framework).
struct export_entry {
    const char* name;
    const void* address;
    const char* owner;
};
const export_entry* find_export(std::string_view name);
// Modules the host presents as loaded ("kunit" and every module whose
// initialisation succeeded), so that `depends` can name them.
bool module_loaded(std::string_view name);

// What the loader trusts and how it runs.
struct settings {
    std::string cert_path;          // PEM certificate of the module-signing key
    std::string release;            // host release string the vermagic must carry
    bool trace_locations = false;   // print every location a check records
    int burst = 0;                  // frames each network device sends before exit
};

// A module placed in memory, relocated and ready to run.
struct loaded_module {
    std::string name;
    std::string depends;
    u8* arena = nullptr;
    size_t arena_size = 0;
    std::vector<u64> section_address;  // 0 for sections not placed
    modfile::object object;
    std::vector<u8> file;              // owns the bytes `object` views
    int (*init)(void) = nullptr;
    void (*exit)(void) = nullptr;
    std::vector<kunit_suite*> suites;
    std::vector<kernel_param*> params;
    std::vector<std::pair<std::string, const void*>> exports;  // from __ksymtab, relocated
};

// Runs a prepared module's initialisation; on success the module counts as
// loaded and its exports serve the modules loaded after it.  Answers the
// routine's result (0 without one).
int start(loaded_module* m);
// Runs the exit routine and withdraws the module and its exports.
void stop(loaded_module* m);
// Turns every dynamically enabled debug message of a module on or off.
void enable_debug_sites(const loaded_module& m, bool on);
void add_running(const loaded_module& m);
void remove_running(const loaded_module& m);

// Installs the host's fault handlers once: port instructions of modules
// (routed to device models) and the framework's watch on test contexts.
void install_fault_handlers();

// Checks the outline of the DER SignedData structure of a signature block.
bool check_signed_data_outline(modfile::bytes der, std::string* error);

// Verifies the detached signature of a module file with GnuTLS against the
// certificate; fills `object_size` with the length of the signed object.
bool verify_signature(modfile::bytes file, const std::string& cert_path, size_t* object_size,
                      std::string* error);

// "offset 0x...: what", the form of the host's refusals of a module file.
std::string at_offset(u64 offset, const std::string& what);

// Places the allocated sections of a module whose `object` (over `file`)
// passed the form check, gives every symbol its address (imports from
// `import_address`, by symbol index), applies the relocations and finds the
// module record, suites and parameter records; runs nothing.  On failure
// nothing is left mapped.
bool place(loaded_module* m, const std::vector<u64>& import_address, std::string* error);

// Verifies, parses, checks, places, resolves, relocates and sets the
// parameters; runs nothing.  On failure nothing is left mapped.
bool prepare(std::vector<u8> file, const std::vector<std::string>& args, const settings& s,
             loaded_module* out, std::string* error);

// Unmaps a prepared module.
void release(loaded_module* m);

// Counts of a run, by case.
struct run_result {
    int passed = 0;
    int failed = 0;
    int suites = 0;  // suites run: a module without any has no tally to print
    bool init_failed = false;
};

// Prints the network devices registered, and after a burst of frames
// through each, their counters (settings::burst).
void report_devices(FILE* out);
bool burst_devices(int frames, FILE* out);

// Runs init, every suite and exit, printing verdicts to `out`.
run_result run(loaded_module* m, const settings& s, FILE* out);

// The framework side: runs one suite, printing a verdict per case (and per
// parameter run) and one for the suite.
void run_suite(kunit_suite* suite, const loaded_module& m, const settings& s, FILE* out, run_result* r);

}  // namespace modhost
