// Runs a shell command for the module tests and keeps what it printed
// (standard output and error together) and its exit status.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <string>

struct run_output {
    std::string out;
    int status = -1;  // -1 when the command could not run or did not exit
};

inline run_output run(const std::string& cmd)
{
    run_output r;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}
