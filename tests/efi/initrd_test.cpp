// The initial RAM disk: a loader's LoadFile2 first, else the files that
// "initrd=" names in the load options; what is published and what every
// failure leaves behind.
#include <cstring>
#include <string>
#include <vector>

#include <tavik/efi_config_tables.h>

#include "efi_fixture.h"
#include "efi_stub/initrd.h"
#include "efi_stub/options.h"
#include "efi_stub/tpm.h"

namespace {

using efi_testing::EfiDevices;
using testing_support::FakeEventLog;
using testing_support::FakeFile;
using testing_support::TextPath;

constexpr u64 NO_LIMIT = ~0ull;
// Seven 16-bit units and a NUL. The units are 16 bits wide because load options are UTF-16 text.
const char16_t INITRD[] = u"initrd=";

// Test data whose bytes depend on their place. The i * 13 part repeats after 256 bytes, so i >> 8
// is added to tell neighbouring blocks apart: byte 0 is seed and byte 256 is seed + 1. Different
// seeds keep the files apart.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 13 + (i >> 8));
    return v;
}

// The first vector is taken by value, so the append works on a copy and the caller's data stays
// usable for later comparisons.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Narrows unit by unit for failure messages, which is enough for the ASCII options used here.
std::string text(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Fixture for the initrd tests. fetch() runs the whole route, from the loader through the load
// options to the published table; read_files() runs just the file reader, whose status codes the
// outer route partly turns into success.
class Initrd : public EfiDevices {
protected:
    tavik_efi_initrd* table = nullptr;

    efi_status_t fetch(const std::u16string& options, u64 soft = NO_LIMIT, u64 hard = NO_LIMIT) {
        fw->set_load_options_text(options);
        efi_status_t status = 0;
        // Cleared before the call so that a table left by an earlier fetch cannot pass for the
        // result of this one.
        table = nullptr;
        run([&] { status = efi_fetch_initrd(fw->loaded_image(), soft, hard, &table); });
        return status;
    }
    efi_status_t read_files(const std::u16string& options, u64* base, u64* size, u64 soft = NO_LIMIT) {
        fw->set_load_options_text(options);
        efi_status_t status = 0;
        run([&] {
            // 14 is the length of "initrd=" in bytes, 7 units of 2 bytes, without the NUL.
            status = efi_load_files_from_options(fw->loaded_image(), reinterpret_cast<const u16*>(INITRD), 14, soft,
                                                 NO_LIMIT, base, size);
        });
        return status;
    }
    // Reads the initrd straight from the address in the table, so the table must be non-null and
    // its pages still allocated. Copying lets the result be compared as a whole.
    std::vector<uint8_t> loaded() const {
        const auto* p = reinterpret_cast<const uint8_t*>(table->base);
        return std::vector<uint8_t>(p, p + table->size);
    }
    // File names in the load options are looked up on the device the image was loaded from, so
    // adding the volume is not enough: it must also be made the image's device.
    u64 boot_volume(const std::map<std::u16string, FakeFile>& files) {
        u64 v = dev->add_volume(files);
        fw->set_image_device(v);
        return v;
    }
    bool published() const { return fw->config_table(TAVIK_EFI_INITRD_MEDIA_GUID) != 0; }
};

// Both sources are present and the loader must win. 10000 bytes need three 4096-byte pages, and
// the single measurement must cover the exact byte count, not the 12288 bytes allocated.
TEST_P(Initrd, ALoadersLoadFile2ComesFirstAndIsMeasuredOnce) {
    const auto bytes = pattern(10000, 3);
    dev->add_initrd_loader(bytes);
    boot_volume({{u"x.img", {pattern(100, 1)}}});
    FakeEventLog log(*fw, true);
    dev->offer_tcg2(&log);
    ASSERT_EQ(fetch(u"initrd=x.img"), EFI_SUCCESS);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(loaded(), bytes);
    // The configuration table entry must point to the same record that is handed back to the
    // caller.
    EXPECT_EQ(fw->config_table(TAVIK_EFI_INITRD_MEDIA_GUID), reinterpret_cast<u64>(table));
    EXPECT_EQ(fw->pages.at(table->base).pages, 3u);
    EXPECT_TRUE(dev->opened.empty());   // the load options were not searched
    ASSERT_EQ(dev->measurements.size(), 1u);
    EXPECT_EQ(dev->measurements[0].data, table->base);
    EXPECT_EQ(dev->measurements[0].size, bytes.size());
    EXPECT_EQ(fw->console(), "EFI stub: Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path\r\n"
                             "EFI stub: Measured initrd data into PCR 9\r\n");
}

// No TCG2 protocol is offered, so nothing can be measured. That is no reason to hold back the
// initrd, and the console does not mention it.
TEST_P(Initrd, WithoutMeasurementTheInitrdIsStillPublished) {
    dev->add_initrd_loader(pattern(100, 9));
    ASSERT_EQ(fetch(u""), EFI_SUCCESS);
    EXPECT_TRUE(published());
    EXPECT_EQ(fw->console(), "EFI stub: Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path\r\n");
}

// A loader's empty initrd asks for no pages: a table of size 0 goes in, as
// the main road foresees (it then leaves the record's fields alone).
TEST_P(Initrd, AnEmptyLoadFile2InitrdAllocatesNothing) {
    dev->add_initrd_loader({});
    FakeEventLog log(*fw, true);
    dev->offer_tcg2(&log);
    ASSERT_EQ(fetch(u""), EFI_SUCCESS);
    EXPECT_EQ(fw->count("AllocatePages"), 0u);
    // The size query alone: once it reports zero bytes there is nothing to read, so the second
    // LoadFile call is left out.
    EXPECT_EQ(fw->count("LoadFile"), 1u);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->base, 0u);
    EXPECT_EQ(table->size, 0u);
    EXPECT_TRUE(dev->measurements.empty());
}

// Makes one firmware call fail at a time on the loader route. Failures end in an error with all
// pages given back and no files tried, except the one status that reads as "no loader present".
TEST_P(Initrd, LoadFile2Failures) {
    struct Case {
        const char* what;
        const char* service;
        u64 status;
        // Which call to the service fails, counted from 1: for LoadFile the first is the size
        // query and the second the read.
        int nth;
        u64 result;   // 0: success through the load options
    };
    // A size query passes no buffer, so a proper answer is "buffer too small" and plain success is
    // treated as a load error. EFI_NOT_FOUND from the page allocation is the same status as for a
    // missing loader, so the search goes on to the load options and the 10-byte file is loaded.
    const Case cases[] = {
        {"the size query answers success", "LoadFile", EFI_SUCCESS, 1, EFI_LOAD_ERROR},
        {"the size query fails", "LoadFile", EFI_DEVICE_ERROR, 1, EFI_LOAD_ERROR},
        {"the read fails", "LoadFile", EFI_DEVICE_ERROR, 2, EFI_LOAD_ERROR},
        {"no pages", "AllocatePages", EFI_OUT_OF_RESOURCES, 1, EFI_OUT_OF_RESOURCES},
        {"no pages, not found", "AllocatePages", EFI_NOT_FOUND, 1, 0},
        {"no handle for the path", "HandleProtocol", EFI_UNSUPPORTED, 1, EFI_UNSUPPORTED},
        {"no table", "AllocatePool", EFI_OUT_OF_RESOURCES, 1, EFI_OUT_OF_RESOURCES},
        {"the table is refused", "InstallConfigurationTable", EFI_OUT_OF_RESOURCES, 1, EFI_OUT_OF_RESOURCES},
    };
    for (const auto& c : cases) {
        restart();
        dev->add_initrd_loader(pattern(5000, 1));
        boot_volume({{u"f", {pattern(10, 2)}}});
        fw->fail(c.service, c.status, c.nth);
        efi_status_t status = fetch(u"initrd=f");
        if (c.result == 0) {
            EXPECT_EQ(status, EFI_SUCCESS) << c.what;
            ASSERT_NE(table, nullptr) << c.what;
            EXPECT_EQ(loaded(), pattern(10, 2)) << c.what;
            continue;
        }
        EXPECT_EQ(status, c.result) << c.what;
        char message[80];
        snprintf(message, sizeof message, "EFI stub: ERROR: Failed to load initrd: 0x%llx\r\n",
                 static_cast<unsigned long long>(c.result));
        EXPECT_NE(fw->console().find(message), std::string::npos) << c.what << ": " << fw->console();
        // This also covers the last two cases, where the data was already read when the table
        // could not be made or installed.
        EXPECT_TRUE(fw->pages.empty()) << c.what;
        EXPECT_FALSE(published()) << c.what;
        EXPECT_TRUE(dev->opened.empty()) << c.what;
    }
}

// The files lie in one buffer in the order of the options, with no padding: b starts at byte 5000.
// Slashes become backslashes and the leading separator is dropped, so "/boot/a.img" opens
// "boot\a.img".
TEST_P(Initrd, FilesFromTheBootVolumeBackToBack) {
    const auto a = pattern(5000, 1), b = pattern(3000, 2);
    boot_volume({{u"boot\\a.img", {a}}, {u"b.img", {b}}});
    ASSERT_EQ(fetch(u"console=ttyS0 initrd=/boot/a.img initrd=\\b.img quiet"), EFI_SUCCESS);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(loaded(), concat(a, b));
    EXPECT_EQ(dev->opened, (std::vector<std::u16string>{u"boot\\a.img", u"b.img"}));
    // The files must be closed on success too, not just on the failure paths.
    EXPECT_EQ(dev->open_files, 0);
    EXPECT_EQ(fw->console(), "EFI stub: Loaded initrd from command line option\r\n");
    EXPECT_TRUE(dev->measurements.empty());
}

// Plain substring search, names ended by NUL, LF or space only, the
// 255-unit cut whose tail is searched again, and the text's very end.  An
// empty name loads nothing (the firmware would open the volume's root).
TEST_P(Initrd, TheNamesTheOptionsYield) {
    const std::u16string long_name(255, u'a');
    struct Case {
        std::u16string options;
        std::vector<std::u16string> opened;
    };
    // In the first case the match starts inside "xinitrd=", and in the second the tab stays part
    // of the name. In the sixth the name is cut after 255 units and the search resumes right
    // there, which finds the second "initrd=" without a space before it.
    const Case cases[] = {
        {u"xinitrd=c.img", {u"c.img"}},
        {u"initrd=a\tb.img", {u"a\tb.img"}},
        {u"initrd=c.img\ninitrd=b.img", {u"c.img", u"b.img"}},
        {u"root=x initrd=", {}},          // then only the terminating NUL: no name
        {u"initrd= initrd=c.img", {u"c.img"}},
        {u"initrd=" + long_name + u"initrd=b.img", {long_name, u"b.img"}},
        {u"initrd=//\\\\c.img", {u"c.img"}},
    };
    for (const auto& c : cases) {
        restart();
        boot_volume({{u"c.img", {pattern(10, 1)}}, {u"a\tb.img", {pattern(10, 2)}}, {u"b.img", {pattern(10, 3)}},
                     {long_name, {pattern(10, 4)}}});
        efi_status_t status = fetch(c.options);
        EXPECT_EQ(status, EFI_SUCCESS) << text(c.options);
        EXPECT_EQ(dev->opened, c.opened) << text(c.options);
        // Options that yield no name still count as success; they just publish nothing.
        EXPECT_EQ(published(), !c.opened.empty()) << text(c.options);
    }
    // "initrd=" at the very end of options without a terminating NUL.
    restart();
    boot_volume({});
    const std::u16string bare = u"root=x initrd=";
    // The range ends at size(), which leaves out the terminator: 14 units, 28 bytes. The scan has
    // to stop at the given length, as no NUL follows the prefix.
    fw->set_load_options(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(bare.data()),
                                              reinterpret_cast<const uint8_t*>(bare.data() + bare.size())));
    run([&] { EXPECT_EQ(efi_fetch_initrd(fw->loaded_image(), NO_LIMIT, NO_LIMIT, &table), EFI_SUCCESS); });
    EXPECT_TRUE(dev->opened.empty());
    // Without a name the boot volume is not even looked up.
    EXPECT_EQ(fw->count("HandleProtocol"), 0u);
}

// Sizes add up to 5000, 8000 and 8300 bytes. Two pages hold 8192, so b fits in the slack behind a,
// while c forces a move to three pages; the old two are then freed and the earlier bytes must have
// been copied.
TEST_P(Initrd, TheBufferGrowsOnlyWhenAFileCrossesIntoAnotherPage) {
    const auto a = pattern(5000, 1), b = pattern(3000, 2), c = pattern(300, 3);
    boot_volume({{u"a", {a}}, {u"b", {b}}, {u"c", {c}}});
    ASSERT_EQ(fetch(u"initrd=a initrd=b initrd=c"), EFI_SUCCESS);
    auto allocations = fw->calls_to("AllocatePages");
    ASSERT_EQ(allocations.size(), 2u);
    EXPECT_EQ(allocations[0].args[2], 2u);
    EXPECT_EQ(allocations[1].args[2], 3u);
    auto frees = fw->calls_to("FreePages");
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].args[1], 2u);
    EXPECT_EQ(loaded(), concat(concat(a, b), c));
    EXPECT_EQ(fw->pages.size(), 1u);
}

TEST_P(Initrd, TheSoftLimitFirstThenTheHardOne) {
    boot_volume({{u"a", {pattern(100, 1)}}});
    // Nothing lies below the soft limit: the fake's memory is all above it.
    const u64 soft = fw->ram_base();
    ASSERT_EQ(fetch(u"initrd=a", soft), EFI_SUCCESS);
    auto allocations = fw->calls_to("AllocatePages");
    ASSERT_EQ(allocations.size(), 2u);
    // The highest address allowed: a limit at the start of a page excludes that page, so the
    // request ends one byte below it.
    EXPECT_EQ(allocations[0].args[4], soft - 1);
    // The second request uses the hard limit. On 32-bit firmware it is capped at the last address
    // below 4 GiB, as higher pages could not be reached.
    EXPECT_EQ(allocations[1].args[4], fw->efi64() ? NO_LIMIT : 0xFFFFFFFFull);
    EXPECT_GE(table->base, soft);

    // Another failure below the soft limit is not retried.
    restart();
    boot_volume({{u"a", {pattern(100, 1)}}});
    // EFI_NOT_FOUND ends the attempt after one call. On this route it is returned to the caller,
    // whereas from the loader's allocation the same status leads on to the load options.
    fw->fail("AllocatePages", EFI_NOT_FOUND, 1);
    EXPECT_EQ(fetch(u"initrd=a", fw->ram_base() + fw->ram_size() - 4096), EFI_NOT_FOUND);
    EXPECT_EQ(fw->count("AllocatePages"), 1u);
    EXPECT_NE(fw->console().find("ERROR: Failed to allocate memory for files\r\n"), std::string::npos);
}

TEST_P(Initrd, ChunksOfOneMebibyteUnlessNochunk) {
    const auto big = pattern((5 << 19) + 7, 5);   // 2.5 MiB and 7 bytes
    boot_volume({{u"big", {big}}});
    ASSERT_EQ(fetch(u"initrd=big"), EFI_SUCCESS);
    // 2621447 bytes are read as 1048576, 1048576 and the remaining 524295.
    EXPECT_EQ(dev->reads, (std::vector<uint64_t>{1 << 20, 1 << 20, (1 << 19) + 7}));
    EXPECT_EQ(loaded(), big);

    restart();
    boot_volume({{u"big", {big}}});
    efi_nochunk = true;
    ASSERT_EQ(fetch(u"initrd=big"), EFI_SUCCESS);
    // With efi_nochunk the whole file is asked for in a single read.
    EXPECT_EQ(dev->reads, (std::vector<uint64_t>{big.size()}));
    EXPECT_EQ(loaded(), big);
}

// The file hands out at most 3000 bytes a read. Each request asks for what is still missing, so
// the sizes fall from 10000 to 7000, 4000 and 1000; advancing by the requested size instead would
// leave gaps.
TEST_P(Initrd, ShortReadsAdvanceByWhatArrived) {
    const auto bytes = pattern(10000, 7);
    boot_volume({{u"f", {bytes, 3000}}});
    ASSERT_EQ(fetch(u"initrd=f"), EFI_SUCCESS);
    EXPECT_EQ(dev->reads, (std::vector<uint64_t>{10000, 7000, 4000, 1000}));
    EXPECT_EQ(loaded(), bytes);
}

// A read that succeeds with nothing before the file's end would be asked
// again without end: the file counts as unreadable.
TEST_P(Initrd, AReadThatBringsNothingBeforeTheEndFailsTheFile) {
    boot_volume({{u"a", {pattern(100, 1)}}, {u"f", {pattern(10000, 7), 5000, true}}});
    // File a is already in the buffer when f fails. Its pages are freed as well, since a partial
    // initrd is not published.
    EXPECT_EQ(fetch(u"initrd=a initrd=f"), EFI_LOAD_ERROR);
    EXPECT_EQ(fw->console(), "EFI stub: ERROR: Failed to read file\r\n"
                             "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n");
    EXPECT_TRUE(fw->pages.empty());
    EXPECT_EQ(dev->open_files, 0);
    EXPECT_FALSE(published());
}

// The second call to each service is made to fail, after the first file has been loaded, so there
// is already something to clean up. The firmware's status must come back unchanged.
TEST_P(Initrd, FileRouteFailuresFreeEverything) {
    struct Case {
        const char* what;
        const char* service;
        u64 status;
        int nth;
        std::string message;
    };
    const Case cases[] = {
        {"open", "FileOpen", EFI_NOT_FOUND, 2, "EFI stub: ERROR: Failed to open file: b\r\n"},
        {"info", "FileGetInfo", EFI_DEVICE_ERROR, 2, "EFI stub: ERROR: Failed to get file info\r\n"},
        {"read", "FileRead", EFI_DEVICE_ERROR, 2, "EFI stub: ERROR: Failed to read file\r\n"},
        {"room", "AllocatePages", EFI_OUT_OF_RESOURCES, 2, "EFI stub: ERROR: Failed to allocate memory for files\r\n"},
        {"volume", "OpenVolume", EFI_DEVICE_ERROR, 2, "EFI stub: ERROR: Failed to open volume\r\n"},
    };
    for (const auto& c : cases) {
        restart();
        // a takes one page; 100 + 8000 bytes need two, so reading b brings the second
        // AllocatePages call that the "room" case makes fail.
        boot_volume({{u"a", {pattern(100, 1)}}, {u"b", {pattern(8000, 2)}}});
        fw->fail(c.service, c.status, c.nth);
        EXPECT_EQ(fetch(u"initrd=a initrd=b"), c.status) << c.what;
        char tail[80];
        snprintf(tail, sizeof tail, "EFI stub: ERROR: Failed to load initrd: 0x%llx\r\n",
                 static_cast<unsigned long long>(c.status));
        // The whole console is compared: one message for the cause, then one with the status, and
        // nothing else.
        EXPECT_EQ(fw->console(), c.message + tail) << c.what;
        EXPECT_TRUE(fw->pages.empty()) << c.what;
        EXPECT_EQ(dev->open_files, 0) << c.what;
        EXPECT_FALSE(published()) << c.what;
    }
}

// Empty files and absent options both end quietly, with success, no table and no allocation.
TEST_P(Initrd, NothingToLoadIsNoInitrd) {
    struct Case {
        const char* what;
        std::u16string options;
    };
    const Case cases[] = {
        {"no option", u"console=ttyS0"},
        {"only empty files", u"initrd=e1 initrd=e2"},
    };
    for (const auto& c : cases) {
        restart();
        boot_volume({{u"e1", {}}, {u"e2", {}}});
        EXPECT_EQ(fetch(c.options), EFI_SUCCESS) << c.what;
        EXPECT_EQ(table, nullptr) << c.what;
        EXPECT_FALSE(published()) << c.what;
        EXPECT_EQ(fw->console(), "") << c.what;
        EXPECT_EQ(fw->count("AllocatePages"), 0u) << c.what;
    }
    // Both start at 1 so that the zeros below show that the outputs are cleared even when nothing
    // is loaded.
    u64 base = 1, size = 1;
    // The file reader tells "nothing loaded" apart from success by EFI_NOT_READY, and the fetch
    // above turns that into a silent success.
    EXPECT_EQ(read_files(u"initrd=e1 initrd=e2", &base, &size), EFI_NOT_READY);
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(size, 0u);
    // A null output pointer is refused before it could be written through.
    EXPECT_EQ(read_files(u"initrd=e1", nullptr, &size), EFI_INVALID_PARAMETER);
}

// The new handle carries no file system protocol. The fetch prints the message but still succeeds,
// so boot goes on without an initrd; the file reader underneath reports EFI_UNSUPPORTED.
TEST_P(Initrd, ABootDeviceWithoutAFileSystemIsNoInitrd) {
    fw->set_image_device(fw->new_handle());
    EXPECT_EQ(fetch(u"initrd=a"), EFI_SUCCESS);
    EXPECT_FALSE(published());
    EXPECT_EQ(fw->console(), "EFI stub: ERROR: Failed to handle fs_proto\r\n");
    u64 base, size;
    EXPECT_EQ(read_files(u"initrd=a", &base, &size), EFI_UNSUPPORTED);
}

TEST_P(Initrd, OptionsOffAndNoLoadedImage) {
    dev->add_initrd_loader(pattern(100, 1));
    // The switch is tested first of all: even with a loader present, no firmware call is made.
    efi_noinitrd = true;
    EXPECT_EQ(fetch(u"initrd=a"), EFI_SUCCESS);
    EXPECT_EQ(fw->calls.size(), 0u);

    restart();
    boot_volume({{u"a", {pattern(100, 1)}}});
    fw->set_load_options_text(u"initrd=a");
    efi_status_t status = 0;
    // With no loaded image there are no load options to search, so the result is success without a
    // table, although the file exists.
    run([&] { status = efi_fetch_initrd(0, NO_LIMIT, NO_LIMIT, &table); });
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_FALSE(published());
    EXPECT_TRUE(dev->opened.empty());
}

// A text device path names its own volume and file; one the firmware cannot
// resolve falls back to the boot volume; one that ends elsewhere than in a
// file fails.
TEST_P(Initrd, TextDevicePaths) {
    // The boot volume has a file literally named "vol(2)/b" with other bytes, so the content check
    // shows whether the device path or the plain name was followed.
    boot_volume({{u"a", {pattern(10, 1)}}, {u"vol(2)/b", {pattern(10, 9)}}});
    const u64 other = dev->add_volume({{u"dir\\b", {pattern(10, 2)}}});
    dev->offer_text_paths({{u"vol(2)/b", {other, u"dir/b"}}, {u"odd", {other, u"", true}}});
    ASSERT_EQ(fetch(u"initrd=a initrd=vol(2)/b"), EFI_SUCCESS);
    EXPECT_EQ(dev->opened, (std::vector<std::u16string>{u"a", u"dir\\b"}));
    EXPECT_EQ(loaded(), concat(pattern(10, 1), pattern(10, 2)));
    // The converter was looked up once and kept.
    EXPECT_EQ(fw->count("LocateProtocol"), 1u);

    restart();
    boot_volume({{u"odd", {pattern(10, 1)}}});
    const u64 third = dev->add_volume({});
    dev->offer_text_paths({{u"odd", {third, u"", true}}});
    // The path resolves but does not end in a file node, so this is an error and not a reason to
    // fall back, even though the boot volume has a file named "odd".
    EXPECT_EQ(fetch(u"initrd=odd"), EFI_LOAD_ERROR);
    EXPECT_EQ(fw->console(), "EFI stub: WARNING: Unexpected device path node type: (4, 3)\r\n"
                             "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n");
}

// The initrd options inside a wrapped EFI_LOAD_OPTION's optional data.
TEST_P(Initrd, WrappedLoadOptionsAreUnwrappedFirst) {
    boot_volume({{u"a", {pattern(10, 1)}}});
    std::vector<uint8_t> record = {1, 0, 0, 0, 12, 0, 'B', 0, 0, 0};
    record.insert(record.end(), {4, 4, 8, 0, 'x', 0, 0, 0, 0x7F, 0xFF, 4, 0});
    const std::u16string optional = u"initrd=a";
    const auto* o = reinterpret_cast<const uint8_t*>(optional.c_str());
    // Appends 8 units, 16 bytes, without the NUL, so the name ends where the record does.
    record.insert(record.end(), o, o + optional.size() * 2);
    fw->set_load_options(record);
    run([&] { EXPECT_EQ(efi_fetch_initrd(fw->loaded_image(), NO_LIMIT, NO_LIMIT, &table), EFI_SUCCESS); });
    EXPECT_EQ(dev->opened, (std::vector<std::u16string>{u"a"}));
}

// Runs each TEST_P of the suite with both parameter values, since handles, sizes and status codes
// differ in width between 32-bit and 64-bit firmware.
INSTANTIATE_TEST_SUITE_P(Widths, Initrd, ::testing::Bool(), efi_testing::width_name);

}  // namespace
