// init_size on trial: the image is laid out as the entry code leaves it (its
// copy at the end of an init_size buffer), the kernel is unpacked at the
// start of that buffer in place, and everything of the image after the
// packed kernel (code, data, heap, stack, tables) must come through intact.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "extractor/unpack.h"
#include "host/extractor_fixture.h"

namespace {

constexpr u64 MiB2 = 1ull << 21;

std::vector<u8> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

u64 value_of(const std::string& text, const std::string& key) {
    auto at = text.find(key + "=");
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size() + 1, nullptr, 0);
}

template <typename T>
T at(const std::vector<u8>& f, size_t off) {
    T v;
    std::memcpy(&v, f.data() + off, sizeof v);
    return v;
}

std::vector<std::string> messages;
void record(const char* m) { messages.emplace_back(m); }

class ImageGeometry : public testing_support::ExtractorTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ImageGeometry, UnpackingInPlaceSparesTheImage) {
    const std::string name = GetParam();
    auto file = read_file(std::string(TAVIK_IMAGE_DIR) + "/" + name + ".img");
    const std::string pack = name == "probe" ? "probe-none" : name;
    auto values_bytes = read_file(std::string(TAVIK_PROBE_PACK_DIR) + "/" + pack + ".values");
    ASSERT_GT(file.size(), 0x5000u);
    ASSERT_FALSE(values_bytes.empty());
    std::string values(values_bytes.begin(), values_bytes.end());

    const u32 init_size = at<u32>(file, 0x260);
    const u32 payload_offset = at<u32>(file, 0x248);
    const u32 payload_length = at<u32>(file, 0x24C);
    const u32 image_mem_size = at<u32>(file, 0x58 + 56) - 0x5000;
    std::vector<u8> pm(file.begin() + 0x5000, file.end());
    const u64 unpacked = value_of(values, "unpacked_kernel_size");
    const u64 mem = value_of(values, "kernel_mem_size");

    size_t total = (init_size + MiB2 - 1) & ~(MiB2 - 1);
    auto* buf = static_cast<u8*>(std::aligned_alloc(MiB2, total));
    std::memset(buf, 0x5A, total);
    u8* copy = buf + init_size - image_mem_size;
    std::memcpy(copy, pm.data(), pm.size());
    const u64 payload_end = u64(payload_offset) + payload_length;
    std::vector<u8> after(copy + payload_end, copy + pm.size());

    testing_support::current_payload = {copy + payload_offset, payload_length, u32(unpacked),
                                        u32(value_of(values, "kernel_bss_offset")), u32(mem)};
    messages.clear();
    u64 entry = unpack_kernel_image(reinterpret_cast<u64>(buf), kernel_phys_base + 4 * MiB2, record);
    EXPECT_NE(entry, UNPACK_FAILED);
    EXPECT_TRUE(messages.empty()) << (messages.empty() ? "" : messages[0]);
    EXPECT_EQ(std::memcmp(after.data(), copy + payload_end, after.size()), 0)
        << "the image after its payload was overwritten";
    // The zero-initialised part and the tables beyond the file, too.
    for (u64 i = pm.size(); i < image_mem_size; i++) ASSERT_EQ(copy[i], 0x5A) << "image offset " << i;
    std::free(buf);
}

INSTANTIATE_TEST_SUITE_P(Images, ImageGeometry, ::testing::Values("probe", "probe-big"),
                         [](const auto& info) { return std::string(info.param) == "probe" ? "Probe" : "LargeProbe"; });

}  // namespace
