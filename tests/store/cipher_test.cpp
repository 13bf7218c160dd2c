#include "store/cipher.h"

#include <gtest/gtest.h>

#include <random>

namespace store {
namespace {

// Worked by hand from the cipher's definition, key 7492 = 0x1D44, plain text "KVTP":
//   s = 7492, s >> 8 = 29 = 0x1D;  'K' 0x4B ^ 0x1D = 0x56
//   s = (7492 + 0x56) * 52845 + 22719 = 7578 * 52845 + 22719 = 400482129 = 57169 (mod 65536)
//   s >> 8 = 223 = 0xDF;           'V' 0x56 ^ 0xDF = 0x89
//   s = (57169 + 137) * 52845 + 22719 = 3028358289 = 5265 (mod 65536)
//   s >> 8 = 20 = 0x14;            'T' 0x54 ^ 0x14 = 0x40
//   s = (5265 + 64) * 52845 + 22719 = 281633724 = 25532 (mod 65536)
//   s >> 8 = 99 = 0x63;            'P' 0x50 ^ 0x63 = 0x33
TEST(ByteCipher, KnownAnswerWithKey7492) {
  const std::string scrambled("\x56\x89\x40\x33", 4);
  EXPECT_EQ(EncryptBytes("KVTP", 7492), scrambled);
  EXPECT_EQ(DecryptBytes(scrambled, 7492), "KVTP");
  // The state follows the scrambled bytes, so a prefix scrambles to a prefix.
  EXPECT_EQ(EncryptBytes("KV", 7492), scrambled.substr(0, 2));
  EXPECT_EQ(EncryptBytes("", 7492), "");
  EXPECT_NE(EncryptBytes("KVTP", 7493), scrambled);
}

// Armour of the bytes above, by hand: length 4, padded to 56 89 40 33 20 20.
//   0x568940 = 010101 101000 100101 000000 = 21 40 37 0  -> 'E' 'X' 'U' '0'
//   0x332020 = 001100 110010 000000 100000 = 12 50 0 32  -> '<' 'b' '0' 'P'
TEST(TextArmour, KnownAnswerAndRejects) {
  const std::string bytes("\x56\x89\x40\x33", 4);
  EXPECT_EQ(ArmourBytes(bytes), "4:EXU0<b0P");
  EXPECT_EQ(UnarmourText("4:EXU0<b0P"), bytes);
  EXPECT_EQ(ArmourBytes(""), "0:");
  EXPECT_EQ(UnarmourText("0:"), "");
  for (const char* bad : {"", "EXU0", ":EXU0", "x:EXU0", "4:EXU", "4:EXU0", "9:EXU0<b0P",
                          "4:EXU0<b0p", "4:EXU0<b0\x7f", "-1:EXU0"}) {
    EXPECT_EQ(UnarmourText(bad), std::nullopt) << bad;
  }
}

TEST(ByteCipher, RandomBytesRoundTripThroughCipherAndArmour) {
  std::mt19937 rng(12345);
  for (int length = 0; length <= 64; ++length) {
    std::string plain(static_cast<std::size_t>(length), '\0');
    for (char& c : plain) c = static_cast<char>(rng());
    auto key = static_cast<std::uint16_t>(rng());
    std::string scrambled = EncryptBytes(plain, key);
    ASSERT_EQ(scrambled.size(), plain.size());
    EXPECT_EQ(DecryptBytes(scrambled, key), plain);
    std::string armoured = ArmourBytes(scrambled);
    EXPECT_EQ(armoured.find_first_not_of("0123456789:"
                                         ";<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmno"),
              std::string::npos);
    EXPECT_EQ(UnarmourText(armoured), scrambled);
  }
}

}  // namespace
}  // namespace store
