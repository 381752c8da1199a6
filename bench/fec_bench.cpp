// FEC encoding throughput in data MB/s, block length 1456, for each kernel shape and, where
// ISA-L is installed, for its ec_encode_data with the same coefficient matrix.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "fec/fec.h"
#include "fec/fec_internal.h"

#ifdef HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif

// Each benchmark is registered once per layout in LAYOUTS, and makeSlice builds its input and
// output blocks as arrays of pointers, one array per stripe, which is the form both encoders take.
// The timed loops encode a whole slice per iteration, and record turns the iteration count into a
// data rate. Summary collects those rates by benchmark name while the runs are reported and
// compares them per layout at the end. The names built in registerAll are therefore the link
// between a run and its line in the summary.
constexpr int BLOCK = 1456;

struct Layout {
    int stripes;       // stripes per encoded unit
    int dataPerStripe; // data blocks per stripe
    int fecPerStripe;
};

// Benchmarks receive an index into this table as range(0). The loop in registerAll runs to a
// literal 3, so it has to change together with the number of entries.
static const Layout LAYOUTS[] = {{8, 128, 8}, {1, 128, 2}, {1, 13, 2}};

// One slice's data blocks, interleaved into stripes as the sender does, and its FEC outputs.
struct Slice {
    std::vector<uint8_t> data, fec;
    std::vector<std::vector<const uint8_t*>> dataPtrs;
    std::vector<std::vector<uint8_t*>> fecPtrs;
};

// Block b belongs to stripe b % stripes. With {8, 128, 8} there are 1024 blocks, and stripe 1 gets
// blocks 1, 9, 17 and so on. The pointers refer to the heap buffers of data and fec, so neither
// vector may be resized once they are taken, and a copied Slice would still point into the
// original.
static Slice makeSlice(const Layout& l) {
    Slice s;
    int blocks = l.stripes * l.dataPerStripe;
    s.data.resize(size_t(blocks) * BLOCK);
    s.fec.resize(size_t(l.stripes) * size_t(l.fecPerStripe) * BLOCK);
    // The fixed seed gives every call for one layout the same bytes; the comparison in
    // BM_EncodeIsal depends on that.
    std::mt19937 rng(1);
    for (auto& b : s.data)
        b = uint8_t(rng());
    s.dataPtrs.resize(size_t(l.stripes));
    s.fecPtrs.resize(size_t(l.stripes));
    for (int st = 0; st < l.stripes; st++) {
        for (int b = st; b < blocks; b += l.stripes)
            s.dataPtrs[size_t(st)].push_back(s.data.data() + size_t(b) * BLOCK);
        // FEC blocks are interleaved like the data: with 8 stripes, output k = 2 of stripe 1 is
        // block 1 + 2 * 8 = 17.
        for (int k = 0; k < l.fecPerStripe; k++)
            s.fecPtrs[size_t(st)].push_back(s.fec.data() + size_t(st + k * l.stripes) * BLOCK);
    }
    return s;
}

// Legacy-SSE code runs several times slower while an earlier benchmark's 256/512-bit code has
// left the upper register halves dirty; each run starts clean.
__attribute__((target("avx"))) static void clearUpperHalves() {
    _mm256_zeroupper();
}

// The check at run time is needed because the AVX instruction would fault on a processor without
// it.
static void startClean() {
    if (__builtin_cpu_supports("avx"))
        clearUpperHalves();
}

static std::map<std::string, double> results; // "layout shape" -> MB/s

// Only data blocks count, not the FEC written: one iteration of 8x128+8 is 8 * 128 * 1456 =
// 1,490,944 bytes. kIsRate makes the library divide the megabytes by the measured time.
static void record(benchmark::State& state, const Layout& l, const std::string& who) {
    double bytes = double(l.stripes) * l.dataPerStripe * BLOCK * double(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
    char key[64];
    snprintf(key, sizeof key, "%dx%d+%d %s", l.stripes, l.dataPerStripe, l.fecPerStripe,
             who.c_str());
    state.counters["data_MB_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
    results[key] = 0; // filled from the counter after the run (see main)
}

// Takes the layout index in range(0) and the shape in range(1). An unsupported shape is skipped
// before it is selected, so its kernel never runs here.
static void BM_Encode(benchmark::State& state) {
    const Layout& l = LAYOUTS[state.range(0)];
    int shape = int(state.range(1));
    if (!gf_shape_supported(shape)) {
        state.SkipWithError("shape not supported by this processor");
        return;
    }
    gf_select_shape(shape);
    Slice s = makeSlice(l);
    // Done after the slice is built and directly before timing, so that nothing run in between can
    // dirty the registers again.
    startClean();
    for (auto _ : state) {
        for (int st = 0; st < l.stripes; st++)
            fec_encode(BLOCK, s.dataPtrs[size_t(st)].data(), l.dataPerStripe,
                       s.fecPtrs[size_t(st)].data(), l.fecPerStripe);
        benchmark::DoNotOptimize(s.fec.data());
    }
    record(state, l, gf_shape_name(shape));
}

#ifdef HAVE_ISAL
static void BM_EncodeIsal(benchmark::State& state) {
    const Layout& l = LAYOUTS[state.range(0)];
    Slice s = makeSlice(l);
    int k = l.dataPerStripe, r = l.fecPerStripe;
    // ISA-L expands each coefficient into 32 bytes of lookup tables, hence 32 * k * r.
    std::vector<uint8_t> matrix(size_t(k) * size_t(r)), tables(size_t(32) * size_t(k) * size_t(r));
    // Row j, column i takes entry (128 + i) ^ j, for example 129 for i = 0, j = 1. With at most
    // 128 data blocks and j below 8, the index stays within 128..255.
    for (int j = 0; j < r; j++)
        for (int i = 0; i < k; i++)
            matrix[size_t(j * k + i)] = gf_reciprocal[(128 + i) ^ j];
    ec_init_tables(k, r, matrix.data(), tables.data());
    // ec_encode_data takes pointers to non-const data, so the pointer lists are rebuilt without
    // const; the blocks themselves are not copied.
    std::vector<std::vector<uint8_t*>> data(size_t(l.stripes));
    for (int st = 0; st < l.stripes; st++)
        for (const uint8_t* p : s.dataPtrs[size_t(st)])
            data[size_t(st)].push_back(const_cast<uint8_t*>(p));
    for (auto _ : state) {
        for (int st = 0; st < l.stripes; st++)
            ec_encode_data(BLOCK, k, r, tables.data(), data[size_t(st)].data(),
                           s.fecPtrs[size_t(st)].data());
        benchmark::DoNotOptimize(s.fec.data());
    }
    // Same field and matrix: the outputs must equal ours.
    Slice ours = makeSlice(l);
    // The reference encoding runs after the timed loop and adds nothing to the rate. It leaves the
    // table shape selected, which is harmless to BM_Encode because that selects its own.
    gf_select_shape(GF_SHAPE_TABLE);
    for (int st = 0; st < l.stripes; st++)
        fec_encode(BLOCK, ours.dataPtrs[size_t(st)].data(), k, ours.fecPtrs[size_t(st)].data(), r);
    if (ours.fec != s.fec)
        state.SkipWithError("ISA-L output differs from ours");
    record(state, l, "isa-l");
}
#endif

static void registerAll() {
    for (int layout = 0; layout < 3; layout++) {
        // The part of the name up to the last slash must match the prefix that Finalize builds, or
        // the layout's ratio line is lost.
        for (int shape = GF_SHAPE_TABLE; shape < GF_SHAPE_COUNT; shape++)
            benchmark::RegisterBenchmark(("encode/" + std::to_string(LAYOUTS[layout].stripes) +
                                          "x" + std::to_string(LAYOUTS[layout].dataPerStripe) +
                                          "+" + std::to_string(LAYOUTS[layout].fecPerStripe) + "/" +
                                          gf_shape_name(shape))
                                             .c_str(),
                                         BM_Encode)
                ->Args({layout, shape})
                ->MinTime(0.3);
#ifdef HAVE_ISAL
        benchmark::RegisterBenchmark(("encode/" + std::to_string(LAYOUTS[layout].stripes) + "x" +
                                      std::to_string(LAYOUTS[layout].dataPerStripe) + "+" +
                                      std::to_string(LAYOUTS[layout].fecPerStripe) + "/isa-l")
                                         .c_str(),
                                     BM_EncodeIsal)
            ->Args({layout, 0})
            ->MinTime(0.3);
#endif
    }
}

// Prints the measured rates and, per layout, the best shape's ratio to ISA-L.
class Summary : public benchmark::ConsoleReporter {
  public:
    // function_name is the registered name without the argument suffixes, and the counter already
    // holds the finished rate here. Failed or skipped runs are left out, so they cannot win or
    // serve as the ISA-L figure.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = r.counters.find("data_MB_s");
            if (it != r.counters.end() && !r.error_occurred)
                rates[r.run_name.function_name] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\nEncode throughput, data MB/s (block %d bytes):\n", BLOCK);
        for (auto& [name, rate] : rates)
            printf("  %-32s %9.0f\n", name.c_str(), rate);
        for (const Layout& l : LAYOUTS) {
            std::string prefix = "encode/" + std::to_string(l.stripes) + "x" +
                                 std::to_string(l.dataPerStripe) + "+" +
                                 std::to_string(l.fecPerStripe) + "/";
            double best = 0, isal = 0;
            std::string bestName;
            for (auto& [name, rate] : rates) {
                // rfind from position 0 tests whether the name starts with the prefix.
                if (name.rfind(prefix, 0) != 0)
                    continue;
                if (name == prefix + "isa-l")
                    isal = rate;
                else if (rate > best)
                    best = rate, bestName = name.substr(prefix.size());
            }
            // Without an ISA-L rate there is nothing to divide by, so the line is omitted. A best
            // of 12000 against 10000 prints 1.20x.
            if (isal > 0)
                printf("  %s: best shape %s = %.2fx ISA-L\n", prefix.c_str(), bestName.c_str(),
                       best / isal);
        }
    }
    std::map<std::string, double> rates;
};

// Registration has to precede RunSpecifiedBenchmarks, which passes finished runs to the reporter
// and calls its Finalize last.
int main(int argc, char** argv) {
    fec_setup();
    registerAll();
    benchmark::Initialize(&argc, argv);
    Summary reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}
