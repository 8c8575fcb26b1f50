/*
 * Pins how a file name is worked out for a download. A name comes from the Content-Disposition
 * header if that gives one, otherwise from the last part of the URL's path, and "download.bin"
 * stands in when neither is usable. Percent-decoding runs before sanitizing, so a slash hidden as
 * %2F is replaced like a plain one.
 */
#include <gtest/gtest.h>

#include "desktop/core/downloader/download_names.h"

namespace brolt {
namespace {

// Blanks, quotes and semicolons are trimmed from both ends and dots from the right end only, which
// is why ".hidden" survives but "..." becomes empty.
TEST(DownloadNames, SanitizeFileName) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  \"report: Q1/Q2?.pdf\"  ", "report_ Q1_Q2_.pdf"},
      {"name. . . ", "name"},
      {"...", ""},
      {"   ", ""},
      {".hidden", ".hidden"},
      {"CON", "CON"},
      {"a\tb\x7f"
       "c",
       "a_b_c"},
      {"x\xc2\x85y", "x_y"},  // U+0085 is a control character
      {";'\"file.txt\"';", "file.txt"},
      {"..", ""},
      {"a<b>c|d*e", "a_b_c_d_e"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;

  // The limit counts bytes, not characters, and never splits one: 67 signs of 3 bytes make 201, a
  // cut at 200 would break the last, so 66 remain, 198 bytes.
  EXPECT_EQ(sanitize_file_name(std::string(250, 'a')), std::string(200, 'a'));
  std::string three_byte;
  for (int i = 0; i < 67; i++) three_byte += "\xe2\x82\xac";  // 201 bytes
  std::string cut = sanitize_file_name(three_byte);
  EXPECT_EQ(cut.size(), 198u);
  EXPECT_EQ(cut, three_byte.substr(0, 198));
}

TEST(DownloadNames, PercentDecode) {
  EXPECT_EQ(percent_decode("a%2Fb"), "a/b");
  EXPECT_EQ(sanitize_file_name(percent_decode("a%2Fb")), "a_b");
  EXPECT_EQ(percent_decode("%zz"), "%zz");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // Both characters after the percent sign must be hex digits; a number parser that takes a sign
  // would read "+5" as 5.
  EXPECT_EQ(percent_decode("%+5"), "%+5");
  EXPECT_EQ(percent_decode("%%41"), "%%41");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("%C3%A9"), "\xc3\xa9");
  // A lone E9 byte is not valid UTF-8, so U+FFFD replaces it.
  EXPECT_EQ(percent_decode("%E9"), "\xef\xbf\xbd");
  EXPECT_EQ(percent_decode("x%4"), "x%4");
}

TEST(DownloadNames, ContentDisposition) {
  EXPECT_EQ(filename_from_content_disposition("attachment; filename*=UTF-8''na%C3%AFve%20file.txt"),
            "na\xc3\xafve file.txt");
  EXPECT_EQ(filename_from_content_disposition("attachment; filename*=UTF-8'en'report.pdf"), "report.pdf");
  EXPECT_EQ(filename_from_content_disposition("attachment; FILENAME=\"a b.zip\"; size=3"), "a b.zip");
  EXPECT_EQ(filename_from_content_disposition("attachment; filename=report.pdf; foo=bar"), "report.pdf");
  // The placeholder name counts as no name, which lets a plain filename= beside it win in the next
  // check.
  EXPECT_EQ(filename_from_content_disposition("attachment; filename*=UTF-8''download.bin"), std::nullopt);
  EXPECT_EQ(filename_from_content_disposition("attachment; filename*=UTF-8''download.bin; filename=real.iso"),
            "real.iso");
  EXPECT_EQ(filename_from_content_disposition("inline"), std::nullopt);
  EXPECT_EQ(filename_from_content_disposition("attachment; filename=\"unterminated.txt"), "unterminated.txt");
  EXPECT_EQ(filename_from_content_disposition("attachment; filename=\"../../etc/passwd\""), ".._.._etc_passwd");
}

TEST(DownloadNames, DeriveFromHeaderThenUrl) {
  EXPECT_EQ(derive_download_file_name(std::nullopt, "https://example.com/files/setup.exe?token=1"), "setup.exe");
  EXPECT_EQ(derive_download_file_name(std::nullopt, "https://example.com/a%20b.zip"), "a b.zip");
  EXPECT_EQ(derive_download_file_name(std::nullopt, "https://example.com/dir/"), "download.bin");
  EXPECT_EQ(derive_download_file_name(std::nullopt, "https://example.com/download"), "download.bin");
  // A header name without an extension is kept, unlike the last URL part "download" above.
  EXPECT_EQ(derive_download_file_name(std::string("attachment; filename=noext"), "https://example.com/x.iso"), "noext");
  EXPECT_EQ(derive_download_file_name(std::string("inline"), "https://example.com/x.iso#frag"), "x.iso");
}

}  // namespace
}  // namespace brolt
