// Sealing against raw AES-256-GCM through OpenSSL EVP on the same buffers, in the same run.

#include "WendroProtocol/Sealing/PairKey.hpp"
#include "WendroProtocol/Sealing/Sealer.hpp"
#include "WendroProtocol/Sealing/SealingContext.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>

namespace {

using namespace wendro;

const std::string context = SealingContext::task("agent-0123456789", "codex:0123456789abcdef");

Bytes payload(std::size_t size) { return Crypto::randomBytes(size); }

// What a caller would write by hand: one context, the key set per message, output preallocated.
struct RawGcm {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    ~RawGcm() {
        EVP_CIPHER_free(cipher);
        EVP_CIPHER_CTX_free(ctx);
    }
    void seal(const std::uint8_t* key, const std::uint8_t* nonce, const Bytes& in, std::uint8_t* out, std::uint8_t* tag) {
        int n = 0;
        if (EVP_EncryptInit_ex2(ctx, cipher, key, nonce, nullptr) != 1 ||
            EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const std::uint8_t*>(context.data()),
                              static_cast<int>(context.size())) != 1 ||
            EVP_EncryptUpdate(ctx, out, &n, in.data(), static_cast<int>(in.size())) != 1 ||
            EVP_EncryptFinal_ex(ctx, out + in.size(), &n) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
            std::abort();
    }
    bool open(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t size,
              std::uint8_t* tag, std::uint8_t* out) {
        int n = 0;
        return EVP_DecryptInit_ex2(ctx, cipher, key, nonce, nullptr) == 1 &&
               EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const std::uint8_t*>(context.data()),
                                 static_cast<int>(context.size())) == 1 &&
               EVP_DecryptUpdate(ctx, out, &n, in, static_cast<int>(size)) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
               EVP_DecryptFinal_ex(ctx, out + size, &n) == 1;
    }
};

void BM_RawAesGcmSeal(benchmark::State& state) {
    Bytes in = payload(static_cast<std::size_t>(state.range(0)));
    Crypto::Key32 key = PairKey::random().subkey(PairKey::Purpose::content);
    Bytes nonce = Crypto::randomBytes(12), out(in.size());
    std::uint8_t tag[16];
    RawGcm raw;
    for (auto _ : state) {
        raw.seal(key.data(), nonce.data(), in, out.data(), tag);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_RawAesGcmOpen(benchmark::State& state) {
    Bytes in = payload(static_cast<std::size_t>(state.range(0)));
    Crypto::Key32 key = PairKey::random().subkey(PairKey::Purpose::content);
    Bytes nonce = Crypto::randomBytes(12), sealed(in.size()), out(in.size());
    std::uint8_t tag[16];
    RawGcm raw;
    raw.seal(key.data(), nonce.data(), in, sealed.data(), tag);
    for (auto _ : state) {
        if (!raw.open(key.data(), nonce.data(), sealed.data(), sealed.size(), tag, out.data())) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// The full seal: a fresh kernel nonce, the envelope allocated and laid out.
void BM_SealerSeal(benchmark::State& state) {
    Bytes in = payload(static_cast<std::size_t>(state.range(0)));
    Sealer sealer(PairKey::random(), PairKey::Purpose::content);
    for (auto _ : state) {
        Bytes envelope = sealer.seal(in, context);
        benchmark::DoNotOptimize(envelope.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_SealerOpen(benchmark::State& state) {
    Bytes in = payload(static_cast<std::size_t>(state.range(0)));
    Sealer sealer(PairKey::random(), PairKey::Purpose::content);
    Bytes envelope = sealer.seal(in, context);
    for (auto _ : state) {
        Bytes plaintext = sealer.open(envelope, context);
        benchmark::DoNotOptimize(plaintext.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_SealerSealText(benchmark::State& state) {
    Bytes in = payload(static_cast<std::size_t>(state.range(0)));
    Sealer sealer(PairKey::random(), PairKey::Purpose::content);
    for (auto _ : state) {
        Sealed text = sealer.sealText(in, context);
        benchmark::DoNotOptimize(text.text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

}  // namespace

BENCHMARK(BM_RawAesGcmSeal)->Arg(1024)->Arg(65536);
BENCHMARK(BM_SealerSeal)->Arg(1024)->Arg(65536);
BENCHMARK(BM_RawAesGcmOpen)->Arg(1024)->Arg(65536);
BENCHMARK(BM_SealerOpen)->Arg(1024)->Arg(65536);
BENCHMARK(BM_SealerSealText)->Arg(1024)->Arg(65536);

BENCHMARK_MAIN();
