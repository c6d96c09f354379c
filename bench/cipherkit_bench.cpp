// Cost of the AES text encryption. The pass-phrase scheme is bound by its
// 100000 PBKDF2 iterations, so it is measured against a bare PBKDF2 call of the
// same shape (the floor); the key-based scheme is measured on 1 KiB and 1 MiB.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <string>

#include "tavlen_velmo/cipherkit.hpp"

namespace {

using tavlen_velmo::cipherkit::SecureEncryption;

// The same pass phrase feeds the PBKDF2 floor and the long-text cases, so the floor hashes an
// input of the same length as the scheme does.
const std::string kPassPhrase = "a pass phrase of moderate length";
// One fixed key serves every iteration and both directions, so the decrypt case can reverse the
// ciphertext made in its own setup.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// Repeats a phrase that mixes three-byte characters with ASCII and cuts it to the requested size,
// so the text is multibyte UTF-8.
std::string text_of(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "数据助手 encrypts text, ";
  text.resize(bytes);
  while ((static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text;
}

void BM_Pbkdf2Floor(benchmark::State& state) {
  // Only the salt's length matters to the cost, so a fixed 16-byte salt is enough.
  const std::array<unsigned char, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::array<unsigned char, 32> key;
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(kPassPhrase.data(), static_cast<int>(kPassPhrase.size()), salt.data(),
                      static_cast<int>(salt.size()), 100000, EVP_sha1(),
                      static_cast<int>(key.size()), key.data());
    // Keeps the derived key in use, so the derivation cannot be dropped as dead code.
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Pbkdf2Floor)->Unit(benchmark::kMillisecond);

void BM_EncryptLongText(benchmark::State& state) {
  // Built before the loop, so only encryption is timed.
  const std::string text = text_of(1024);
  for (auto _ : state) {
    benchmark::DoNotOptimize(SecureEncryption::encrypt_long_text(text, kPassPhrase));
  }
}
BENCHMARK(BM_EncryptLongText)->Unit(benchmark::kMillisecond);

void BM_DecryptLongText(benchmark::State& state) {
  // The record is encrypted once before the loop, and every iteration decrypts that same record.
  const velmo::Json record = SecureEncryption::encrypt_long_text(text_of(1024), kPassPhrase);
  for (auto _ : state) {
    benchmark::DoNotOptimize(SecureEncryption::decrypt_long_text(record, kPassPhrase));
  }
}
BENCHMARK(BM_DecryptLongText)->Unit(benchmark::kMillisecond);

void BM_SimpleAesEncrypt(benchmark::State& state) {
  const std::string text = text_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(SecureEncryption::simple_aes_encrypt(text, kKey));
  }
  // Throughput counts text.size(), the trimmed length, not the requested size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
// Two runs: 1024 and 1048576 bytes of requested text.
BENCHMARK(BM_SimpleAesEncrypt)->Arg(1 << 10)->Arg(1 << 20);

void BM_SimpleAesDecrypt(benchmark::State& state) {
  const std::string text = text_of(static_cast<std::size_t>(state.range(0)));
  // Encrypted once with the same key, outside the timed loop.
  const std::string encrypted = SecureEncryption::simple_aes_encrypt(text, kKey);
  for (auto _ : state) {
    benchmark::DoNotOptimize(SecureEncryption::simple_aes_decrypt(encrypted, kKey));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SimpleAesDecrypt)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
