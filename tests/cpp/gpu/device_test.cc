/*
 * Tests the device layer: the display text of each GpuError kind, the BackendSlot that creates a
 * backend once and hands out shared pointers to it, the cached statevector and density backends,
 * and loading wgpu-native from a set path. BackendSlot runs here with a plain FakeBackend, so its
 * rules are checked without a GPU. Concurrent first calls must produce one backend, and a returned
 * error is not stored, so the next call tries again. A FatalError thrown during creation poisons
 * the slot: later calls return an error without calling the creator. The cached-backend test needs
 * a real adapter, and the library test runs in a child process.
 */
#include "velmora/gpu/device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gpu_testing.h"
#include "velmora/core/panic.h"
#include "velmora/gpu/density_backend.h"
#include "velmora/gpu/statevector_backend.h"

// The shared backends live until the process ends, and the software Vulkan
// driver the tests run on keeps allocations of its own past that point; the
// leak checker of sanitizer builds is told to leave those two libraries alone.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libvulkan_lvp.so\nleak:libwgpu_native\n";
}

namespace velmora::gpu {
namespace {

TEST(GpuErrorTest, DisplayFormsByKind) {
  struct Case {
    GpuError error;
    std::string display;
  };
  const Case cases[] = {
      {GpuError::no_adapter(),
       "no GPU adapter found (Vulkan / Metal / DX12 ICD 부재 — mesa-vulkan-drivers 같은 software adapter 설치 필요할 "
       "수 있음)"},
      {GpuError::device_creation("x"), "wgpu device 생성 실패: x"},
      {GpuError::shader_pipeline("x"), "shader compile / pipeline 실패: x"},
      {GpuError::buffer_io("map_async: e"), "buffer IO 실패: map_async: e"},
      {GpuError::unsupported("cuda statevector f64: velmora 이 'gpu-cuda' feature 없이 빌드됨"),
       "지원되지 않음: cuda statevector f64: velmora 이 'gpu-cuda' feature 없이 빌드됨"},
      {GpuError::other("x"), "GPU error: x"},
  };
  // Each kind's display puts its own prefix before the payload; no_adapter carries a fixed text.
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

// A stand-in backend, so the slot's rules can be tested without a GPU.
struct FakeBackend {
  // Records which creation produced the backend.
  int id = 0;
};
using FakeSlot = BackendSlot<FakeBackend>;
using FakePtr = FakeSlot::Ptr;

TEST(BackendSlotTest, ConcurrentFirstCallsCreateOneBackend) {
  FakeSlot slot("statevector");
  std::atomic<int> created{0};
  auto create = [&]() -> GpuResult<FakePtr> {
    // The 20 ms sleep keeps the first creation running while the other seven threads call get, so
    // those threads must wait for it rather than create their own.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // ++created numbers each creation, so a second one would show in the count.
    return std::make_shared<const FakeBackend>(FakeBackend{++created});
  };
  std::vector<std::thread> threads;
  std::vector<const FakeBackend*> seen(8, nullptr);
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = std::get<FakePtr>(slot.get(create)).get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  // Every thread must receive the same object.
  for (const FakeBackend* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(BackendSlotTest, FailedCreationIsNotRemembered) {
  FakeSlot slot("statevector");
  int calls = 0;
  auto fail = [&]() -> GpuResult<FakePtr> {
    ++calls;
    return GpuError::no_adapter();
  };
  EXPECT_EQ(std::get<GpuError>(slot.get(fail)).kind, GpuErrorKind::NoAdapter);
  EXPECT_EQ(std::get<GpuError>(slot.get(fail)).kind, GpuErrorKind::NoAdapter);
  // Both calls reached the creator, which shows the error was not cached.
  EXPECT_EQ(calls, 2);
  auto ok = [&]() -> GpuResult<FakePtr> { return std::make_shared<const FakeBackend>(FakeBackend{7}); };
  // A successful creation is stored, and the creator passed to any later get is ignored.
  EXPECT_EQ(std::get<FakePtr>(slot.get(ok))->id, 7);
  EXPECT_EQ(std::get<FakePtr>(slot.get(fail))->id, 7);  // kept: the creator is not called again
  EXPECT_EQ(calls, 2);
}

TEST(BackendSlotTest, FatalErrorDuringCreationPoisonsTheSlot) {
  for (const std::string label : {"statevector", "density"}) {
    FakeSlot slot(label);
    int calls = 0;
    auto fatal = [&]() -> GpuResult<FakePtr> {
      ++calls;
      // Throwing, rather than returning a GpuError, is what poisons the slot.
      throw FatalError("wgpu error: Validation Error");
    };
    EXPECT_THROW(slot.get(fatal), FatalError);
    auto ok = [&]() -> GpuResult<FakePtr> {
      ++calls;
      return std::make_shared<const FakeBackend>();
    };
    const GpuResult<FakePtr> after = slot.get(ok);
    ASSERT_TRUE(std::holds_alternative<GpuError>(after));
    // The message includes the slot's label, for example "density backend mutex poisoned".
    EXPECT_EQ(std::get<GpuError>(after).display(),
              "GPU error: " + label + " backend mutex poisoned: poisoned lock: another task failed inside");
    EXPECT_EQ(calls, 1);  // the GPU is not tried again
  }
}

TEST(CachedBackendTest, BackendsAreSharedAcrossCallsWithSeparateDevices) {
  VELMORA_GPU_BACKEND_OR_SKIP(sv, testing::statevector_backend);
  VELMORA_GPU_BACKEND_OR_SKIP(dm, testing::density_backend);
  auto sv_again = cached_wgpu_statevector_backend();
  auto dm_again = cached_wgpu_density_backend();
  ASSERT_EQ(sv_again.index(), 0u);
  ASSERT_EQ(dm_again.index(), 0u);
  // Repeated cached calls return the very objects the macro bound, so both calls share one backend
  // each.
  EXPECT_EQ(std::get<0>(sv_again).get(), &sv);
  EXPECT_EQ(std::get<0>(dm_again).get(), &dm);
  // The statevector and density backends each hold their own device.
  EXPECT_NE(sv.device_id(), dm.device_id());
  EXPECT_GE(std::get<0>(sv_again).use_count(), 2);  // the slot keeps its own reference
}

// Run in a fresh process, where nothing has loaded the library yet.
TEST(WgpuLibraryDeathTest, MissingLibraryIsAnErrorAndIsTriedAgain) {
  // The threadsafe style re-runs the test binary for the body, so the path set inside applies
  // before any backend is cached.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_wgpu_library_path("/nonexistent/velmora/libwgpu_native-release.so");
        bool ok = true;
        for (int attempt = 0; attempt < 2; ++attempt) {
          const auto r = cached_wgpu_statevector_backend();
          const auto* e = std::get_if<GpuError>(&r);
          ok = ok && e && testing::means_no_gpu(*e);
          // With wgpu compiled out, the error is Unsupported, which means_no_gpu accepts. Only a
          // build with wgpu must report the load failure and name the path.
          if (wgpu_compiled_in())
            ok = ok && e->display().rfind("GPU error: wgpu-native library 로드 실패", 0) == 0 &&
                 e->payload.find("/nonexistent/velmora/libwgpu_native-release.so") != std::string::npos;
        }
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora::gpu
