/*
 * Checks the Base64 encoders and decoders, in both their string and byte-vector forms, against
 * fixed vectors and all 256 byte values. It also covers layouts the decoder must tolerate and
 * characters it must reject with a fixed message. Finally, it compares results with the output of
 * the coreutils base64 program.
 */
#include "Vastrel/Base64.h"
#include "Vastrel/Random.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// Lets the expected plain text be compared with decodeV's byte-vector result.
Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

} // namespace

// RFC 4648 section 10 test vectors.
TEST(Base64, Rfc4648Vectors)
{
    struct Case { const char* plain; const char* encoded; };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        // Each case checks both the string and the vector form, in both directions.
        EXPECT_EQ(c.encoded, Base64::encode(c.plain));
        EXPECT_EQ(c.encoded, Base64::encodeV(bytesOf(c.plain)));
        EXPECT_EQ(bytesOf(c.plain), Base64::decodeV(c.encoded));
        EXPECT_EQ(c.plain, Base64::decode(c.encoded));
    }
}

TEST(Base64, EncodesEveryByteValue)
{
    Bytes all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<uint8_t>(i));
    std::string text = Base64::encodeV(all);
    // 256 bytes are 85 full three-byte groups plus one byte, so 86 groups of four characters: 344.
    EXPECT_EQ(344u, text.size());
    // 44 characters are 11 groups, which cover bytes 0 to 32.
    EXPECT_EQ("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", text.substr(0, 44));
    // The last 20 characters cover bytes 240 to 255; the lone final byte gives the "==" padding.
    EXPECT_EQ("8/T19vf4+fr7/P3+/w==", text.substr(324));
    EXPECT_EQ(all, Base64::decodeV(text));
    // The s suffix keeps the embedded zero bytes, which a plain char pointer would cut at the
    // first one.
    EXPECT_EQ("AP8A", Base64::encode("\0\xff\0"s));
}

TEST(Base64, DecodingIsLenientAboutLayout)
{
    struct Case { std::string text; std::string plain; };
    const Case cases[] = {
        {"Zm9vYmFy", "foobar"},
        {"Zm9v\nYmFy", "foobar"},
        {"Zm9v\r\nYmFy\r\n", "foobar"},
        {" Zm9v\tYmFy ", "foobar"},
        {"Zm=9vYmFy", "foobar"}, // "=" is skipped wherever it stands
        {"Zg", "f"},             // no padding needed
        {"Zg=", "f"},
        {"Z", ""},               // six bits make no byte
        {"====", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.plain, Base64::decode(c.text));
    }
}

TEST(Base64, DecodingRejectsCharactersOutsideTheAlphabet)
{
    // Covers a symbol, the URL-safe letters, a two-byte UTF-8 character, an embedded zero byte and
    // a lone invalid character.
    for (const std::string& text : {"Zm9v*"s, "Zm9v-_"s, "Zm\xc3\xa9v"s, "Zm9v\0"s, "%"s}) {
        SCOPED_TRACE(text);
        try {
            Base64::decodeV(text);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            // Compared word for word, so changing the decoder's message breaks this test.
            EXPECT_STREQ("Data contains characters not legal in a base64 encoded string.",
                         e.what());
        }
    }
}

// Cross-check against the coreutils base64 program for every length of
// padding and a block long enough to wrap its default line length.
TEST(Base64, AgreesWithCoreutils)
{
    // mkdtemp rewrites the XXXXXX in place, so dir must be a writable array.
    char dir[] = "/tmp/b64testXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string file = std::string(dir) + "/data";
    // Lengths 1 to 5 give every remainder modulo 3. 57 bytes make exactly one 76-character line,
    // 58 and 59 spill onto a second line, and 1000 gives many lines.
    for (int length : {1, 2, 3, 4, 5, 57, 58, 59, 1000}) {
        SCOPED_TRACE(length);
        Bytes data = Random::generate(length);
        {
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(data.data()), length);
        }
        std::string command = "base64 " + file; // wraps lines at 76 characters
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(nullptr, pipe);
        std::string wrapped;
        char buffer[256];
        while (size_t n = fread(buffer, 1, sizeof(buffer), pipe))
            wrapped.append(buffer, n);
        // pclose returns the command's exit status, so 0 means base64 ran and succeeded.
        ASSERT_EQ(0, pclose(pipe));

        // Newlines are stripped because encodeV writes one unbroken line.
        std::string flat;
        for (char c : wrapped)
            if (c != '\n')
                flat += c;
        EXPECT_EQ(flat, Base64::encodeV(data));
        // The still-wrapped text goes to decodeV, which relies on the decoder skipping line
        // breaks.
        EXPECT_EQ(data, Base64::decodeV(wrapped));
    }
    unlink(file.c_str());
    rmdir(dir);
}
