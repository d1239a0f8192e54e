// Sealing against raw AES-256-GCM through OpenSSL EVP on the same buffers, in the same run.

#include "WendroProtocol/Sealing/Base64URL.hpp"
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

// What a caller would write by hand at its fastest: one context per direction, the key schedule set once,
// only the nonce per message, output preallocated.
struct RawGcm {
    EVP_CIPHER_CTX* sealing = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* opening = EVP_CIPHER_CTX_new();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    explicit RawGcm(const std::uint8_t* key) {
        if (EVP_EncryptInit_ex2(sealing, cipher, key, nullptr, nullptr) != 1 ||
            EVP_DecryptInit_ex2(opening, cipher, key, nullptr, nullptr) != 1)
            std::abort();
    }
    ~RawGcm() {
        EVP_CIPHER_free(cipher);
        EVP_CIPHER_CTX_free(sealing);
        EVP_CIPHER_CTX_free(opening);
    }
    void seal(const std::uint8_t* nonce, const Bytes& in, std::uint8_t* out, std::uint8_t* tag) {
        int n = 0;
        if (EVP_EncryptInit_ex2(sealing, nullptr, nullptr, nonce, nullptr) != 1 ||
            EVP_EncryptUpdate(sealing, nullptr, &n, reinterpret_cast<const std::uint8_t*>(context.data()),
                              static_cast<int>(context.size())) != 1 ||
            EVP_EncryptUpdate(sealing, out, &n, in.data(), static_cast<int>(in.size())) != 1 ||
            EVP_EncryptFinal_ex(sealing, out + in.size(), &n) != 1 ||
            EVP_CIPHER_CTX_ctrl(sealing, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
            std::abort();
    }
    bool open(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t size, std::uint8_t* tag, std::uint8_t* out) {
        int n = 0;
        return EVP_DecryptInit_ex2(opening, nullptr, nullptr, nonce, nullptr) == 1 &&
               EVP_DecryptUpdate(opening, nullptr, &n, reinterpret_cast<const std::uint8_t*>(context.data()),
                                 static_cast<int>(context.size())) == 1 &&
               EVP_DecryptUpdate(opening, out, &n, in, static_cast<int>(size)) == 1 &&
               EVP_CIPHER_CTX_ctrl(opening, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
               EVP_DecryptFinal_ex(opening, out + size, &n) == 1;
    }
};

void BM_RawAesGcmSeal(benchmark::State& state) {
    Bytes in = payload(static_cast<std::size_t>(state.range(0)));
    Crypto::Key32 key = PairKey::random().subkey(PairKey::Purpose::content);
    Bytes nonce = Crypto::randomBytes(12), out(in.size());
    std::uint8_t tag[16];
    RawGcm raw(key.data());
    for (auto _ : state) {
        raw.seal(nonce.data(), in, out.data(), tag);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_RawAesGcmOpen(benchmark::State& state) {
    Bytes in = payload(static_cast<std::size_t>(state.range(0)));
    Crypto::Key32 key = PairKey::random().subkey(PairKey::Purpose::content);
    Bytes nonce = Crypto::randomBytes(12), sealed(in.size()), out(in.size());
    std::uint8_t tag[16];
    RawGcm raw(key.data());
    raw.seal(nonce.data(), in, sealed.data(), tag);
    for (auto _ : state) {
        if (!raw.open(nonce.data(), sealed.data(), sealed.size(), tag, out.data())) std::abort();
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

// Base64URL of an envelope's size, beside the floor of memory speed: a copy of the same text into
// a string of its own (its allocation and one pass over memory). Both count the bytes encoded.
void BM_Base64URLEncode(benchmark::State& state) {
    Bytes in = payload(static_cast<std::size_t>(state.range(0)) + Sealer::overhead);
    for (auto _ : state) {
        std::string text = Base64URL::encode(in);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_CopyOfEncodedText(benchmark::State& state) {
    Bytes in = payload(static_cast<std::size_t>(state.range(0)) + Sealer::overhead);
    const std::string kept = Base64URL::encode(in);
    for (auto _ : state) {
        std::string text(kept);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

}  // namespace

BENCHMARK(BM_RawAesGcmSeal)->Arg(1024)->Arg(65536);
BENCHMARK(BM_SealerSeal)->Arg(1024)->Arg(65536);
BENCHMARK(BM_RawAesGcmOpen)->Arg(1024)->Arg(65536);
BENCHMARK(BM_SealerOpen)->Arg(1024)->Arg(65536);
BENCHMARK(BM_SealerSealText)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Base64URLEncode)->Arg(1024)->Arg(65536);
BENCHMARK(BM_CopyOfEncodedText)->Arg(1024)->Arg(65536);

BENCHMARK_MAIN();
