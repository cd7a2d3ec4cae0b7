/*
 * Turns archives built in memory into model parameters and checks both the result and the way each
 * failure is reported. The ModelArchive tests fill a TarGzWriter, pass its bytes to
 * DfParams::from_bytes and inspect the returned Result. Unreadable archives and bad config text
 * come back as an Error with a chain of contexts, while ill-formed version text throws FatalError.
 * A Result has to be tested with ok() first, because asking it for the side it does not hold
 * throws as well. The closing tests take the UTF-8 check, the embedded archive and the error types
 * on their own.
 */
#include "denoiser/df_params.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "denoiser/df_config.h"
#include "denoiser/df_error.h"
#include "denoiser/embedded_model.h"
#include "tests/denoiser/tar_gz_writer.h"

namespace calmora::df {
namespace {

using calmora::test::TarGzWriter;
using Bytes = std::vector<std::uint8_t>;

const char* const kConfig = "[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\n"
                            "[kestrin]\nconv_ch = 64\n[train]\nmodel = kestrin3\n";

// Keeps the view's full length, so a std::string with a NUL inside passes through whole; the Utf8
// test relies on this.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The i * 31 term alone repeats every 256 bytes. Adding i / 7 makes bytes that lie 512 apart
// differ by 73 or 74 (mod 256), so a lost or repeated tar block cannot compare equal.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + i / 7);
    return b;
}

// Separates the two kinds of failure: an Error returned in the Result is discarded and yields the
// marker text, just as success does. Only a thrown FatalError gives its own message.
std::string fatalMessage(const Bytes& archive) {
    try {
        (void)DfParams::from_bytes(archive);
    } catch (const FatalError& e) {
        return e.what();
    }
    return "(no fatal failure)";
}

TEST(ModelArchive, ReadsMembersAtTheTopLevelAndUnderFolders) {
    // The sizes exercise block padding: 70000 bytes fill 136 blocks and part of another, 513 spill
    // one byte into a second block, and 1 byte needs 511 of padding.
    const Bytes enc = pattern(70000, 1), erb = pattern(513, 2), df = pattern(1, 3);
    // The 120-letter folder makes paths longer than 100 bytes, so the writer splits them at the
    // slash into the ustar prefix and name fields.
    for (const std::string& folder : {std::string(), std::string("tmp/export/"), std::string("./"),
                                      std::string("/abs/"), std::string(120, 'd') + "/"}) {
        SCOPED_TRACE(folder);
        TarGzWriter tar;
        tar.add(folder + "enc.onnx", enc)
            .add(folder + "erb_dec.onnx", erb)
            .add(folder + "df_dec.onnx", df)
            .add(folder + "config.ini", kConfig)
            .add(folder + "version.txt", "our model 0.1 \xE2\x80\x94 untrained\n");
        auto result = DfParams::from_bytes(tar.gzip());
        ASSERT_TRUE(result.ok()) << result.error().describe();
        const DfParams& params = result.value();
        EXPECT_EQ(params.enc, enc);
        EXPECT_EQ(params.erb_dec, erb);
        EXPECT_EQ(params.df_dec, df);
        // Asserted rather than expected, since the next line dereferences the pointer.
        ASSERT_NE(params.config.value("df", "fft_size"), nullptr);
        EXPECT_EQ(*params.config.value("df", "fft_size"), "960");
        EXPECT_EQ(*params.config.value("train", "model"), "kestrin3");
    }
}

TEST(ModelArchive, SkipsLookAlikeNamesAndOtherMembers) {
    TarGzWriter tar;
    // Each decoy defeats a looser match: "my_enc.onnx" a suffix test, "enc.onnx.bak" a prefix
    // test, "enc.onnx/readme" a search in the whole path, "ENC.ONNX" a comparison that ignores
    // case.
    for (const char* path : {"tmp/export/old_enc.onnx", "enc.onnx.bak", "my_enc.onnx",
                             "enc.onnx/readme", "ENC.ONNX", "config.ini.orig", "notes.txt",
                             "tmp/config.ini~"}) {
        tar.add(path, "decoy");
    }
    // Placed last, so the reader must step over the content and padding of all the decoys to reach
    // it.
    tar.add("tmp/export/df_dec.onnx", "real");
    auto result = DfParams::from_bytes(tar.gzip());
    ASSERT_TRUE(result.ok()) << result.error().describe();
    EXPECT_TRUE(result.value().enc.empty());
    EXPECT_TRUE(result.value().erb_dec.empty());
    EXPECT_EQ(result.value().df_dec, bytes("real"));
    EXPECT_TRUE(result.value().config.empty());
}

TEST(ModelArchive, MissingMembersStayEmptyAndFailWhenTheModelIsBuilt) {
    TarGzWriter tar;
    tar.add("enc.onnx", "only the encoder");
    auto result = DfParams::from_bytes(tar.gzip());
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().enc, bytes("only the encoder"));
    EXPECT_TRUE(result.value().erb_dec.empty());
    EXPECT_TRUE(result.value().df_dec.empty());
    EXPECT_TRUE(result.value().config.empty());
    // Reading accepts an archive without a config; the failure comes only when the empty config is
    // used to build a reader.
    EXPECT_THROW(DfConfigReader{result.value().config}, FatalError);

    // With no members the tar is just its two zero end blocks, which is a valid archive, unlike
    // the zero-length input tested further down.
    auto empty = DfParams::from_bytes(TarGzWriter().gzip());
    ASSERT_TRUE(empty.ok()) << empty.error().describe();
    EXPECT_TRUE(empty.value().enc.empty());
}

TEST(ModelArchive, RepeatedNetworksAppendAndARepeatedConfigReplaces) {
    TarGzWriter tar;
    // Content is joined in archive order even though the folders differ, giving "first-second".
    tar.add("a/enc.onnx", "first-").add("b/enc.onnx", "second");
    tar.add("config.ini", "[df]\nsr = 1\n").add("x/config.ini", "[kestrin]\nconv_ch = 2\n");
    auto result = DfParams::from_bytes(tar.gzip());
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().enc, bytes("first-second"));
    // The second config replaces the first as a whole. Were the two merged, the df section would
    // still be found.
    EXPECT_EQ(result.value().config.section("df"), nullptr);
    EXPECT_EQ(*result.value().config.value("kestrin", "conv_ch"), "2");
}

TEST(ModelArchive, InputThatIsNotAGzippedTarFailsOnTheFirstEntry) {
    TarGzWriter tar;
    tar.add("enc.onnx", "x");
    // In turn: no bytes, plain text, a tar without gzip, gzip around bytes that are no tar, and a
    // gzip stream that stops after its two magic bytes.
    for (const Bytes& input : {Bytes{}, bytes("hello, this is not an archive"), tar.tarBytes(),
                               TarGzWriter::gzipBytes(pattern(5000, 9)), Bytes{0x1f, 0x8b}}) {
        SCOPED_TRACE(input.size());
        auto result = DfParams::from_bytes(input);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "Could not open model tar entry.");
        // The cause differs between these inputs, so only its presence below the context is
        // checked.
        EXPECT_GE(result.error().chain().size(), 2u) << "the cause is attached";
    }
}

TEST(ModelArchive, ADamagedHeaderAfterGoodMembersFailsOnThatEntry) {
    TarGzWriter tar;
    tar.add("tmp/export/enc.onnx", "network").add("tmp/export/erb_dec.onnx", "network");
    Bytes plain = tar.tarBytes();
    // 1024 is a 512-byte header plus 7 content bytes padded to 512. The flip turns the leading
    // octal digit '0' into '1', so the stored sum is 32768 too high. It is done before
    // compression, which keeps the gzip layer valid and leaves the tar checksum as the only thing
    // that can fail.
    plain[1024 + 148] ^= 0x01;  // the checksum of the second header (after one header + block)
    auto result = DfParams::from_bytes(TarGzWriter::gzipBytes(plain));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Could not open model tar entry.");
}

TEST(ModelArchive, TruncatedContentFailsWithTheReadErrorOrTheConfigContext) {
    // Incompressible content, cut in the middle: the headers are intact, the content is not.
    std::mt19937 rng(17);
    Bytes big(1 << 20);
    for (auto& b : big) b = static_cast<std::uint8_t>(rng());
    {
        TarGzWriter tar;
        tar.add("config.ini", kConfig).add("tmp/export/enc.onnx", big);
        Bytes archive = tar.gzip();
        // The config and headers take up very little beside 1 MiB of random bytes, so half the
        // archive ends inside the network's content.
        archive.resize(archive.size() / 2);
        auto result = DfParams::from_bytes(archive);
        ASSERT_FALSE(result.ok());
        // A chain of one means the read error arrives bare; the two checks below rule out that it
        // is one of the context messages.
        EXPECT_EQ(result.error().chain().size(), 1u) << result.error().describe();
        EXPECT_NE(result.error().message(), "Could not open model tar entry.");
        EXPECT_NE(result.error().message(), "Could not load config from tar file.");
    }
    {
        std::string text = "[df]\n";
        // Random values keep the text from compressing to almost nothing, and as the config is the
        // sole member the cut falls inside it.
        for (std::size_t i = 0; text.size() < (1u << 20); ++i) {
            text += "k" + std::to_string(i) + " = " + std::to_string(rng()) + "\n";
        }
        TarGzWriter tar;
        tar.add("config.ini", text);
        Bytes archive = tar.gzip();
        archive.resize(archive.size() / 2);
        auto result = DfParams::from_bytes(archive);
        ASSERT_FALSE(result.ok());
        // The same kind of truncation gains a context here, because it strikes while the config is
        // being read.
        EXPECT_EQ(result.error().message(), "Could not load config from tar file.");
        EXPECT_EQ(result.error().chain().size(), 2u);
    }
}

TEST(ModelArchive, BadConfigTextFailsWithTheConfigContext) {
    // One case per stage: a byte that is not UTF-8, a section header without its closing bracket,
    // and a line without an equals sign.
    for (const std::string& text : {std::string("[df]\nsr = 4\xff\n"), std::string("[df\nsr = 1\n"),
                                   std::string("[df]\njust words\n")}) {
        SCOPED_TRACE(text);
        TarGzWriter tar;
        tar.add("tmp/export/config.ini", text);
        auto result = DfParams::from_bytes(tar.gzip());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "Could not load config from tar file.");
        EXPECT_EQ(result.error().chain().size(), 2u);
    }
}

TEST(ModelArchive, VersionTextMustBeUtf8OrReadingIsFatal) {
    // In turn: a lead byte followed by '(', an overlong NUL, the surrogate U+D800, U+110000 just
    // past the last code point, and a three-byte sequence cut off at the end of the text.
    for (const char* text : {"\xC3\x28", "v1 \xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ok\xE2\x82"}) {
        SCOPED_TRACE(text);
        TarGzWriter tar;
        tar.add("enc.onnx", "x").add("tmp/export/version.txt", text);
        EXPECT_EQ(fatalMessage(tar.gzip()), "Could not read version.txt");
    }
    TarGzWriter good;
    // Two-byte and four-byte sequences must pass, so the check cannot simply demand ASCII.
    good.add("version.txt", "kestrin3 \xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xA7\n");
    EXPECT_TRUE(DfParams::from_bytes(good.gzip()).ok());
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The pairs sit close to the limits: F4 8F BF BF is U+10FFFF, the last code point, while F5
    // can never start a sequence. C1 BF and E0 80 AF are overlong forms of 0x7F and '/', and ED BF
    // BF is the surrogate U+DFFF. The NUL case needs an explicit length, or the string would end
    // after "a".
    for (const Case& c : {Case{"", true}, {"plain", true}, {"\xC3\xA9", true},
                          {"\xE2\x82\xAC", true}, {"\xF0\x9F\x8E\xA7", true},
                          {"\xF4\x8F\xBF\xBF", true}, {std::string("a\0b", 3), true},
                          {"\x80", false}, {"\xC3", false}, {"\xC1\xBF", false},
                          {"\xE0\x80\xAF", false}, {"\xED\xBF\xBF", false},
                          {"\xF5\x80\x80\x80", false}, {"\xFF", false}}) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(isValidUtf8(bytes(c.text)), c.valid);
    }
}

TEST(EmbeddedModel, DefaultReadsTheArchiveCompiledIntoTheProgram) {
    // Which half runs depends on whether the build embedded an archive, so a single run covers
    // only one of them.
    if (embeddedModelArchive().empty()) {
        // Built without an archive: the model data cannot be had.
        try {
            (void)DfParams::default_();
            FAIL() << "no fatal failure";
        } catch (const FatalError& e) {
            EXPECT_STREQ(e.what(), "Could not load model config");
        }
        return;
    }
    // Hands back the parameters directly instead of a Result, so a failure here can only surface
    // as an exception.
    const DfParams params = DfParams::default_();
    EXPECT_FALSE(params.enc.empty());
    EXPECT_FALSE(params.erb_dec.empty());
    EXPECT_FALSE(params.df_dec.empty());
    const auto config = readDfConfig(params.config);
    ASSERT_TRUE(config.ok()) << config.error().describe();
    EXPECT_EQ(config.value().fft_size, 960u);
    EXPECT_EQ(config.value().hop_size, 480u);
    // 960 / 2 + 1, the bins of a real transform of that frame size.
    EXPECT_EQ(config.value().n_freqs, 481u);
    EXPECT_EQ(config.value().nb_erb, 32u);
    EXPECT_EQ(config.value().nb_df, 96u);
    EXPECT_EQ(config.value().norm_alpha, 0.99f);
    EXPECT_EQ(config.value().lookahead, 2u);
}

TEST(ErrorValue, WrapsCausesUnderTheOutermostContext) {
    const Error inner("truncated input");
    // Each context() call wraps the error it is called on and leaves inner as it was. The newest
    // text goes to the front of the chain, so message() is the last context added and rootCause()
    // the first error.
    const Error outer = inner.context("Could not open model tar entry.").context("Loading failed.");
    EXPECT_EQ(outer.message(), "Loading failed.");
    EXPECT_EQ(outer.chain(), (std::vector<std::string>{"Loading failed.",
                                                       "Could not open model tar entry.",
                                                       "truncated input"}));
    EXPECT_EQ(outer.rootCause(), "truncated input");
    EXPECT_EQ(outer.describe(), "Loading failed.: Could not open model tar entry.: truncated input");

    Result<int> failed = Error("no");
    EXPECT_THROW((void)failed.value(), FatalError);
    Result<int> fine = 3;
    EXPECT_THROW((void)fine.error(), FatalError);
}

}  // namespace
}  // namespace calmora::df
