// ecc_fix_page and ecc_classify_page over a whole card image of random pages;
// bytes/s counts page data (512 bytes per page).
#include "flash.h"
#include "pageecc.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> random_image() {
    std::vector<uint8_t> image(static_cast<size_t>(IMAGE_SIZE));
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= image.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(&image[i], &v, 8);
    }
    return image;
}

// The random image with every page's ECC groups in order, as a sound card
// holds them.
std::vector<uint8_t> sound_image() {
    std::vector<uint8_t> image = random_image();
    for (size_t p = 0; p < PAGE_COUNT; p++) ecc_fix_page(&image[p * PAGE_SIZE]);
    return image;
}

void BM_EccFixImage(benchmark::State &state) {
    const std::vector<uint8_t> source = random_image();
    std::vector<uint8_t> image = source;
    // The first pass rewrites the random groups; later passes check pages
    // whose groups already match (the common case of a good image).
    for (auto _ : state) {
        int64_t fixed = 0;
        for (size_t p = 0; p < PAGE_COUNT; p++) fixed += ecc_fix_page(&image[p * PAGE_SIZE]);
        benchmark::DoNotOptimize(fixed);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * PAGE_COUNT * PAGE_DATA_SIZE);
}
BENCHMARK(BM_EccFixImage)->Unit(benchmark::kMillisecond);

void BM_EccFixImageAllWrong(benchmark::State &state) {
    const std::vector<uint8_t> source = random_image();
    std::vector<uint8_t> image(source.size());
    for (auto _ : state) {
        state.PauseTiming();
        image = source;
        state.ResumeTiming();
        int64_t fixed = 0;
        for (size_t p = 0; p < PAGE_COUNT; p++) fixed += ecc_fix_page(&image[p * PAGE_SIZE]);
        benchmark::DoNotOptimize(fixed);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * PAGE_COUNT * PAGE_DATA_SIZE);
}
BENCHMARK(BM_EccFixImageAllWrong)->Unit(benchmark::kMillisecond);

// ecc_classify_page over the same image with its groups in order, a few data
// bits flipped: what smbackup and smverify add to each page they read.
void BM_EccClassifyImage(benchmark::State &state) {
    std::vector<uint8_t> image = sound_image();
    for (size_t p = 0; p < PAGE_COUNT; p += 97) image[p * PAGE_SIZE + p % 512] ^= 0x10;
    for (auto _ : state) {
        int64_t bad = 0;
        for (size_t p = 0; p < PAGE_COUNT; p++)
            bad += ecc_page_worst(ecc_classify_page(&image[p * PAGE_SIZE], nullptr));
        benchmark::DoNotOptimize(bad);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * PAGE_COUNT * PAGE_DATA_SIZE);
}
BENCHMARK(BM_EccClassifyImage)->Unit(benchmark::kMillisecond);

// The conversion core over a whole card of random data, one way and the
// other; bytes/s counts page data (512 bytes per page).
void BM_ConvertStripImage(benchmark::State &state) {
    std::vector<uint8_t> image = sound_image();
    std::vector<uint8_t> out(size_t(PAGE_COUNT) * PAGE_DATA_SIZE);
    for (auto _ : state) {
        ecc_convert_counts counts{};
        ecc_strip_pages(out.data(), image.data(), PAGE_COUNT, 0, &counts, nullptr, nullptr);
        benchmark::DoNotOptimize(counts);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * PAGE_COUNT * PAGE_DATA_SIZE);
}
BENCHMARK(BM_ConvertStripImage)->Unit(benchmark::kMillisecond);

void BM_ConvertMakeImage(benchmark::State &state) {
    const std::vector<uint8_t> random = random_image();
    std::vector<uint8_t> data(random.begin(), random.begin() + PAGE_COUNT * PAGE_DATA_SIZE);
    std::vector<uint8_t> out(static_cast<size_t>(IMAGE_SIZE));
    for (auto _ : state) {
        ecc_convert_counts counts{};
        ecc_make_pages(out.data(), data.data(), PAGE_COUNT, &counts);
        benchmark::DoNotOptimize(counts);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * PAGE_COUNT * PAGE_DATA_SIZE);
}
BENCHMARK(BM_ConvertMakeImage)->Unit(benchmark::kMillisecond);

} // namespace
