#include <fcntl.h>
#include <ggml-backend.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <whisper.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

#ifdef GGML_USE_VULKAN
// Tables of ggml's generated Vulkan shaders: data and length of a matrix kernel's three
// variants. The lengths are copied in by a dynamic initializer when the program starts.
// clang-format off
#define TOLM_SHADER_TABLES(X)                                                     \
  X(q2_k_f32_f32) X(q3_k_f16_f32) X(q4_k_f32_f32) X(q5_k_f16_f32) X(q6_k_f32_f32) \
  X(iq1_s_f32_f32) X(iq2_xs_f16_f32) X(iq3_s_f32_f32) X(id_q2_k_f32_f32)          \
  X(id_iq2_s_f32_f32)
// clang-format on
#define TOLM_SHADER_TABLE(t)                 \
  extern const void* arr_dmmv_##t##_data[3]; \
  extern const uint64_t arr_dmmv_##t##_len[3];
TOLM_SHADER_TABLES(TOLM_SHADER_TABLE)
#undef TOLM_SHADER_TABLE
#endif

namespace {

void quiet(ggml_log_level, const char*, void*) {}

class WhisperLink : public testing::Test {
 protected:
  void SetUp() override { whisper_log_set(quiet, nullptr); }

  static whisper_context* load(const std::string& path) {
    auto params = whisper_context_default_params();
    params.use_gpu = false;
    params.flash_attn = false;
    return whisper_init_from_file_with_params(path.c_str(), params);
  }
};

TEST_F(WhisperLink, CpuBackendIsBuiltWithAvx2) {
  std::string info = whisper_print_system_info();
  EXPECT_NE(info.find("AVX2 = 1"), std::string::npos) << info;
}

TEST_F(WhisperLink, MissingModelFileFailsCleanly) {
  tolm::test::TempDir dir;
  EXPECT_EQ(load((dir.path() / "nope.bin").string()), nullptr);
}

// A model file with a valid header and vocabulary, followed by one tensor record.
std::string crafted_model(int32_t n_dims, int32_t name_length, std::vector<int32_t> dims) {
  std::string out;
  auto put = [&](int32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(0x67676d6c);  // "ggml"
  // n_vocab, audio ctx/state/head/layer, text ctx/state/head/layer, n_mels, ftype (f32)
  for (int32_t v : {51864, 8, 8, 1, 1, 8, 8, 1, 1, 80, 0}) put(v);
  put(1);  // mel filters: n_mel
  put(1);  // n_fft
  float f = 0;
  out.append(reinterpret_cast<const char*>(&f), sizeof f);
  put(0);  // no vocabulary words: the loader fills in the rest
  put(n_dims);
  put(name_length);
  put(0);  // f32
  for (int32_t d : dims) put(d);
  out.append(std::string(
      static_cast<std::size_t>(name_length > 0 && name_length < 64 ? name_length : 8), 'x'));
  out.append(64, '\0');
  return out;
}

TEST_F(WhisperLink, LoaderRefusesMalformedTensorRecords) {
  tolm::test::TempDir dir;
  struct Case {
    const char* name;
    int32_t n_dims;
    int32_t name_length;
    std::vector<int32_t> dims;
  };
  const Case cases[] = {
      // More than four dimensions would write past the loader's ne[4] on the stack.
      {"eight dimensions", 8, 4, {1, 1, 1, 1, 1, 1, 1, 1}},
      {"negative dimensions", -1, 4, {}},
      {"absurd name length", 1, 0x7fffffff, {1}},
      {"negative name length", 1, -4, {1}},
      {"zero-sized dimension", 2, 4, {0, 5}},
  };
  for (const auto& c : cases) {
    auto path = dir.path() / "model.bin";
    std::ofstream(path, std::ios::binary) << crafted_model(c.n_dims, c.name_length, c.dims);
    whisper_context* ctx = load(path.string());
    EXPECT_EQ(ctx, nullptr) << c.name;
    if (ctx) whisper_free(ctx);
  }
}

#ifdef GGML_USE_VULKAN
bool page_mapped(int pagemap, std::uintptr_t address, std::uintptr_t page_size) {
  std::uint64_t entry = 0;
  auto at = static_cast<off_t>(address / page_size * sizeof entry);
  return pread(pagemap, &entry, sizeof entry, at) == sizeof entry && (entry >> 63) != 0;
}

// Nothing runs a shader here, so no page of one may be mapped: reading the lengths at start-up
// must not bring the shader data in with them.
TEST(VulkanShaders, StayUnmappedWhileNoDeviceRunsThem) {
  struct Table {
    const char* name;
    const void* const* data;
    const uint64_t* len;
  };
#define TOLM_ROW(t) {#t, arr_dmmv_##t##_data, arr_dmmv_##t##_len},
  const Table tables[] = {TOLM_SHADER_TABLES(TOLM_ROW)};
#undef TOLM_ROW
  int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(pagemap, 0);
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  int whole_pages = 0, mapped = 0;
  std::string where;
  for (const auto& t : tables) {
    for (int i = 0; i < 3; ++i) {
      auto begin = reinterpret_cast<std::uintptr_t>(t.data[i]);
      auto end = begin + t.len[i];
      // Only pages this shader fills: an edge page may share data the program reads.
      int here = 0;
      for (auto p = (begin + page - 1) / page * page; p + page <= end; p += page) {
        ++whole_pages;
        here += page_mapped(pagemap, p, page);
      }
      if (here) where += std::string(" ") + t.name + "[" + std::to_string(i) + "]";
      mapped += here;
    }
  }
  close(pagemap);
  EXPECT_GT(whole_pages, 0);
  EXPECT_EQ(mapped, 0) << "of " << whole_pages << " pages, of" << where;
}

bool gpu_device_node() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().starts_with("renderD")) return true;
  return std::filesystem::exists("/dev/nvidiactl", ec) || std::filesystem::exists("/dev/dxg", ec);
}

// Without a GPU only a software Vulkan driver could answer, and ggml never uses one: the backend
// finds no device without loading a single driver (loading every installed one cost each model
// load tens of milliseconds).
TEST(VulkanProbe, LoadsNoDriverWithoutAGpu) {
  if (gpu_device_node() || std::getenv("GGML_VK_VISIBLE_DEVICES"))
    GTEST_SKIP() << "this machine has a GPU, or a Vulkan device is chosen";
  ggml_backend_reg_t vulkan = ggml_backend_reg_by_name("Vulkan");
  ASSERT_NE(vulkan, nullptr);
  EXPECT_EQ(ggml_backend_reg_dev_count(vulkan), 0u);
  std::ifstream maps("/proc/self/maps");
  std::string line, drivers;
  while (std::getline(maps, line))
    if (line.find("libvulkan_") != std::string::npos) drivers += "\n" + line;
  EXPECT_EQ(drivers, "");
}
#endif

}  // namespace
