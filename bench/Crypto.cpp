// NFC::Crypto against the bare OpenSSL EVP calls it stands on, over the same
// inputs. The raw side is the leanest correct use: a context keyed once and
// output into a buffer allocated once. "Raw" sets the IV for every message,
// as a one-shot caller does; "RawChained" goes on with the context's own
// chain, which is the work of consecutive calls on one NFC::Crypto object.
// For CMAC the key is an argument of every call, so both sides key the MAC
// context per message.
//
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVARNEL_BENCH=ON
//   cmake --build build/release -j3 --target bench_Crypto
//   build/release/bench/bench_Crypto
#include "nfc/Crypto.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <vector>

using NFC::Crypto;
using Bytes = Crypto::Bytes;

namespace {

// Builds a fixed input where byte i is the low 8 bits of seed + 31*i, so seed 3 gives 3, 34, 65,
// 96, and so on. Each Crypto case and its raw counterpart use the same seed and therefore the same
// bytes.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(seed + 31 * i);
    return out;
}

// Both keys are 16 bytes from different seeds. DesKey is the two-key 3DES form, which the raw side
// widens to 24 bytes.
const Bytes AesKey = pattern(16, 1);
const Bytes DesKey = pattern(16, 2);

// Any OpenSSL failure aborts the whole process, so a broken setup can never report a timing.
void check(bool ok)
{
    if (!ok)
        std::abort();
}

// Owns a fetched cipher and its context, keyed once in the constructor. Copying is deleted because
// the destructor frees both handles and a copy would free them twice.
class RawCipher
{
public:
    RawCipher(const char* name, const Bytes& key, bool encrypt)
        : m_cipher(EVP_CIPHER_fetch(nullptr, name, nullptr)), m_ctx(EVP_CIPHER_CTX_new())
    {
        check(m_cipher != nullptr && m_ctx != nullptr);
        // The key and direction are fixed here with no IV; run() supplies the IV later.
        check(EVP_CipherInit_ex2(m_ctx, m_cipher, key.data(), nullptr, encrypt ? 1 : 0, nullptr) == 1);
        // With padding off, an input of whole blocks gives output of the same length, so no final
        // call is needed and an output buffer sized to the input holds it all.
        check(EVP_CIPHER_CTX_set_padding(m_ctx, 0) == 1);
    }
    ~RawCipher()
    {
        EVP_CIPHER_CTX_free(m_ctx);
        EVP_CIPHER_free(m_cipher);
    }
    RawCipher(const RawCipher&) = delete;
    RawCipher& operator=(const RawCipher&) = delete;

    // A null iv goes on with the chain of the last call.
    void run(const uint8_t* iv, const Bytes& in, Bytes& out)
    {
        int n = 0;
        // Passing a null cipher and key keeps the key schedule and resets only the IV, and enc -1
        // keeps the direction chosen at construction.
        if (iv != nullptr)
            check(EVP_CipherInit_ex2(m_ctx, nullptr, nullptr, iv, -1, nullptr) == 1);
        // out must hold at least in.size() bytes. Nothing is finalised, so the context's chain
        // carries over to the next call.
        check(EVP_CipherUpdate(m_ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1);
    }

private:
    EVP_CIPHER* m_cipher;
    EVP_CIPHER_CTX* m_ctx;
};

// Throughput is iterations times message size: 1000 iterations over 64 bytes count as 64000 bytes.
void report(benchmark::State& state, size_t n)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_Crypto_AesCbcEncrypt(benchmark::State& state)
{
    const Bytes data = pattern(static_cast<size_t>(state.range(0)), 3);
    // The object is built outside the loop, so only the encrypt calls are timed.
    Crypto crypto(Crypto::CBC_AES128, AesKey);
    for (auto _ : state)
        benchmark::DoNotOptimize(crypto.encrypt(data));
    report(state, data.size());
}

void BM_Raw_AesCbcEncrypt(benchmark::State& state)
{
    const Bytes data = pattern(static_cast<size_t>(state.range(0)), 3);
    RawCipher raw("AES-128-CBC", AesKey, true);
    Bytes out(data.size());
    // The all-zero IV is set before every message, so each iteration encrypts the same input to
    // the same output.
    uint8_t iv[16] = {};
    for (auto _ : state) {
        raw.run(iv, data, out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, data.size());
}

void BM_Crypto_AesCbcDecrypt(benchmark::State& state)
{
    const Bytes data = pattern(static_cast<size_t>(state.range(0)), 4);
    Crypto crypto(Crypto::CBC_AES128, AesKey);
    for (auto _ : state)
        benchmark::DoNotOptimize(crypto.decrypt(data));
    report(state, data.size());
}

void BM_Raw_AesCbcDecrypt(benchmark::State& state)
{
    const Bytes data = pattern(static_cast<size_t>(state.range(0)), 4);
    RawCipher raw("AES-128-CBC", AesKey, false);
    Bytes out(data.size());
    uint8_t iv[16] = {};
    for (auto _ : state) {
        raw.run(iv, data, out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, data.size());
}

void BM_Crypto_TdesCbcEncrypt(benchmark::State& state)
{
    const Bytes data = pattern(static_cast<size_t>(state.range(0)), 5);
    Crypto crypto(Crypto::CBC_3DES, DesKey);
    for (auto _ : state)
        benchmark::DoNotOptimize(crypto.encrypt(data));
    report(state, data.size());
}

void BM_Raw_TdesCbcEncrypt(benchmark::State& state)
{
    const Bytes data = pattern(static_cast<size_t>(state.range(0)), 5);
    // The key becomes K1 K2 K1, meaning the 16 bytes followed by their first 8 again, which is the
    // 24-byte key DES-EDE3-CBC expects.
    Bytes key24 = DesKey;
    key24.insert(key24.end(), DesKey.begin(), DesKey.begin() + 8);
    RawCipher raw("DES-EDE3-CBC", key24, true);
    Bytes out(data.size());
    uint8_t iv[8] = {};
    for (auto _ : state) {
        raw.run(iv, data, out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, data.size());
}

void BM_Crypto_TdesCbcDecrypt(benchmark::State& state)
{
    const Bytes data = pattern(static_cast<size_t>(state.range(0)), 6);
    Crypto crypto(Crypto::CBC_3DES, DesKey);
    for (auto _ : state)
        benchmark::DoNotOptimize(crypto.decrypt(data));
    report(state, data.size());
}

void BM_Raw_TdesCbcDecrypt(benchmark::State& state)
{
    const Bytes data = pattern(static_cast<size_t>(state.range(0)), 6);
    Bytes key24 = DesKey;
    key24.insert(key24.end(), DesKey.begin(), DesKey.begin() + 8);
    RawCipher raw("DES-EDE3-CBC", key24, false);
    Bytes out(data.size());
    uint8_t iv[8] = {};
    for (auto _ : state) {
        raw.run(iv, data, out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, data.size());
}

// The seeds passed in match the Crypto counterparts: 3 and 4 for AES encrypt and decrypt, 5 and 6
// for 3DES. When chained is true, every timed call after the first continues from the previous
// output's last block.
template <bool Encrypt>
void rawCipher(benchmark::State& state, const char* name, const Bytes& key, size_t ivLength, bool chained,
               uint8_t seed)
{
    const Bytes data = pattern(static_cast<size_t>(state.range(0)), seed);
    RawCipher raw(name, key, Encrypt);
    Bytes out(data.size());
    const Bytes iv(ivLength, 0);
    // This untimed first run sets the zero IV, so a chained loop starts from a defined chain
    // rather than the context's unset IV.
    raw.run(iv.data(), data, out);
    for (auto _ : state) {
        raw.run(chained ? nullptr : iv.data(), data, out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, data.size());
}

// Builds the same K1 K2 K1 widening as the inline TDES cases, for the chained ones.
Bytes tdesKey24()
{
    Bytes key24 = DesKey;
    key24.insert(key24.end(), DesKey.begin(), DesKey.begin() + 8);
    return key24;
}

void BM_RawChained_AesCbcEncrypt(benchmark::State& state)
{
    rawCipher<true>(state, "AES-128-CBC", AesKey, 16, true, 3);
}

void BM_RawChained_AesCbcDecrypt(benchmark::State& state)
{
    rawCipher<false>(state, "AES-128-CBC", AesKey, 16, true, 4);
}

void BM_RawChained_TdesCbcEncrypt(benchmark::State& state)
{
    rawCipher<true>(state, "DES-EDE3-CBC", tdesKey24(), 8, true, 5);
}

void BM_RawChained_TdesCbcDecrypt(benchmark::State& state)
{
    rawCipher<false>(state, "DES-EDE3-CBC", tdesKey24(), 8, true, 6);
}

void BM_Crypto_Cmac(benchmark::State& state)
{
    const Bytes data = pattern(static_cast<size_t>(state.range(0)), 7);
    // CMAC is a static call that takes the key each time, so no object state carries between
    // iterations.
    for (auto _ : state)
        benchmark::DoNotOptimize(Crypto::CMAC(data, AesKey));
    report(state, data.size());
}

void BM_Raw_Cmac(benchmark::State& state)
{
    const Bytes data = pattern(static_cast<size_t>(state.range(0)), 7);
    // The MAC and its context are fetched once and freed after the loop, so only init, update and
    // final are timed.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    check(mac != nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    check(ctx != nullptr);
    // This is a writable array because the OSSL_PARAM constructor takes a non-const char pointer.
    // A size of 0 lets OpenSSL measure the string itself.
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
        OSSL_PARAM_construct_end(),
    };
    check(EVP_MAC_CTX_set_params(ctx, params) == 1);
    // The buffer holds 16 bytes, the AES block size and the CMAC tag length.
    uint8_t out[16];
    for (auto _ : state) {
        size_t n = 0;
        // Null params keep the cipher set above. Only the key is loaded for each message.
        check(EVP_MAC_init(ctx, AesKey.data(), AesKey.size(), nullptr) == 1);
        check(EVP_MAC_update(ctx, data.data(), data.size()) == 1);
        check(EVP_MAC_final(ctx, out, &n, sizeof out) == 1);
        benchmark::DoNotOptimize(out);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    report(state, data.size());
}

} // namespace

// The sizes 16, 64 and 1024 are all multiples of both the 8-byte DES block and the 16-byte AES
// block, which the unpadded raw contexts require.
#define SIZES Arg(16)->Arg(64)->Arg(1024)

// Each NFC::Crypto case is registered next to its raw counterpart, so their results line up by
// size.
BENCHMARK(BM_Crypto_AesCbcEncrypt)->SIZES;
BENCHMARK(BM_Raw_AesCbcEncrypt)->SIZES;
BENCHMARK(BM_Crypto_AesCbcDecrypt)->SIZES;
BENCHMARK(BM_Raw_AesCbcDecrypt)->SIZES;
BENCHMARK(BM_Crypto_TdesCbcEncrypt)->SIZES;
BENCHMARK(BM_Raw_TdesCbcEncrypt)->SIZES;
BENCHMARK(BM_Crypto_TdesCbcDecrypt)->SIZES;
BENCHMARK(BM_Raw_TdesCbcDecrypt)->SIZES;
BENCHMARK(BM_RawChained_AesCbcEncrypt)->SIZES;
BENCHMARK(BM_RawChained_AesCbcDecrypt)->SIZES;
BENCHMARK(BM_RawChained_TdesCbcEncrypt)->SIZES;
BENCHMARK(BM_RawChained_TdesCbcDecrypt)->SIZES;
BENCHMARK(BM_Crypto_Cmac)->SIZES;
BENCHMARK(BM_Raw_Cmac)->SIZES;
