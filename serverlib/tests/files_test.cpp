// File and path services: text reader, binary loads, listings, temporary
// names and path texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hostbed.h"
#include "base/qvfile.h"

namespace fs = std::filesystem;

namespace {

// Uses the stored length, so embedded zero bytes are kept and no terminator is needed.
std::string Text(const String& s) { return std::string(s.Data(), s.Length()); }

void Write(const std::string& path, const std::string& content) {
  // The temporary stream is closed at the end of the statement, so the content is in the file
  // before the next call reads it. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << content;
}

// A sparse file of the given size.
void MakeSparse(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Extending by ftruncate writes no data: the file reads as zeros and takes hardly any disk
  // space, even at 128 MiB.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.Path() + "/work";
    fs::create_directories(dir_);
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  testbed::HostRoot root_;
  std::string dir_;
};

}  // namespace

TEST_F(FilesTest, TextReaderLines) {
  // The length 26 is given explicitly and covers a CRLF ending, a carriage return within a line,
  // an empty line and a last line without an ending.
  Write(P("lines.txt"), std::string("first\r\nsecond\nthi\rrd\n\nlast", 26));
  qvsrv::TextFileReader r;
  EXPECT_EQ(r.ReadLine(), nullptr);  // nothing loaded
  ASSERT_TRUE(r.Load(P("lines.txt").c_str()));
  std::vector<std::string> lines;
  while (char* l = r.ReadLine()) lines.push_back(l);
  // A carriage return ends the text of its line, so "thi\rrd" comes out as "thi" and the rest is
  // dropped. The empty line is kept as a line of its own.
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "thi", "", "last"}));
  EXPECT_EQ(r.ReadLine(), nullptr);

  Write(P("empty.txt"), "");
  // An empty file loads successfully and simply has no lines, unlike a missing file, for which
  // Load itself fails.
  ASSERT_TRUE(r.Load(P("empty.txt").c_str()));
  EXPECT_EQ(r.ReadLine(), nullptr);
  r.Close();
  EXPECT_EQ(r.Data(), nullptr);
  EXPECT_FALSE(r.Load(P("missing.txt").c_str()));
  EXPECT_FALSE(r.Load(nullptr));

  // The length leaves out the literal's terminator, so the reader must end the last line itself.
  ASSERT_TRUE(r.LoadFromMemory("a\nb", 3));
  EXPECT_STREQ(r.ReadLine(), "a");
  EXPECT_STREQ(r.ReadLine(), "b");
  EXPECT_EQ(r.ReadLine(), nullptr);
}

TEST(TextFileReader, Split) {
  struct Case {
    const char* line;
    char sep;
    bool ok;
    const char* name;
    // The first separator splits the line, so "key = a = b" keeps "a = b" as its value. Blanks and
    // tabs around both parts are trimmed, and either part may be empty. A line without the
    // separator fails, and so does a zero separator.
    const char* value;
  } cases[] = {
      {"  user = two words  ", '=', true, "user", "two words"},
      {"password=secret", '=', true, "password", "secret"},
      {"credfmt=", '=', true, "credfmt", ""},
      {"=value", '=', true, "", "value"},
      {"\tkey\t:\t a=b \t", ':', true, "key", "a=b"},
      {"key = a = b", '=', true, "key", "a = b"},
      {"no separator here", '=', false, nullptr, nullptr},
      {"   \t ", '=', false, nullptr, nullptr},
      {"", '=', false, nullptr, nullptr},
      {"a=b", '\0', false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Split takes a writable line and hands back pointers into it, so each case gets its own copy,
    // with the terminator included.
    std::vector<char> line(c.line, c.line + strlen(c.line) + 1);
    // Starting with non-null pointers shows that a failed split sets both to null. They are never
    // dereferenced in that case.
    char* name = reinterpret_cast<char*>(1);
    char* value = reinterpret_cast<char*>(1);
    EXPECT_EQ(qvsrv::TextFileReader::Split(line.data(), &name, &value, c.sep), c.ok) << c.line;
    if (c.ok) {
      EXPECT_STREQ(name, c.name) << c.line;
      EXPECT_STREQ(value, c.value) << c.line;
    } else {
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(value, nullptr);
    }
  }
}

TEST_F(FilesTest, WholeFileLimit) {
  // 134217728 bytes is 128 MiB, the largest size accepted; one byte more is refused.
  MakeSparse(P("exact.bin"), 134217728);
  MakeSparse(P("over.bin"), 134217729);
  {
    qvsrv::TextFileReader r;
    EXPECT_TRUE(r.Load(P("exact.bin").c_str()));
    EXPECT_EQ(r.End() - r.Data(), 134217728);
    EXPECT_FALSE(r.Load(P("over.bin").c_str()));
    // A refused load also drops what the reader held before, here the 128 MiB from the successful
    // load.
    EXPECT_EQ(r.Data(), nullptr);
  }
  {
    FileData f;
    EXPECT_TRUE(f.Load(P("exact.bin").c_str()));
    EXPECT_EQ(f.buffer.size, 134217728u);
    EXPECT_FALSE(f.Load(P("over.bin").c_str()));
    EXPECT_EQ(f.buffer.size, 0u);
  }
  {
    // The limit counts the bytes already held; a refusal keeps them.
    Write(P("small.bin"), "abc");
    // 3 bytes held plus 134217726 make 134217729, one over the limit, although the second file
    // alone would fit.
    MakeSparse(P("almost.bin"), 134217728 - 2);
    FileData f;
    ASSERT_TRUE(f.Load(P("small.bin").c_str()));
    // Appending leaves the buffer as it was on failure, whereas a failed Load empties it.
    EXPECT_FALSE(f.LoadAndAppend(P("almost.bin").c_str()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f.buffer.data), f.buffer.size), "abc");
  }
}

TEST_F(FilesTest, ReadErrorsFail) {
  // A sysfs attribute whose read fails (the loopback link speed).
  const char* failing = "/sys/class/net/lo/speed";
  {
    int fd = ::open(failing, O_RDONLY);
    char b[16];
    // Whether this attribute fails depends on the kernel and the container, so it is tried
    // directly first. If it can't be opened, or reads normally, the test is skipped.
    bool fails = fd >= 0 && ::read(fd, b, sizeof b) < 0;
    if (fd >= 0) ::close(fd);
    if (!fails) GTEST_SKIP() << failing << " reads without error here";
  }
  qvsrv::TextFileReader r;
  // Opening succeeds and the read then fails. The loaders must report that and not take it for an
  // empty file.
  EXPECT_FALSE(r.Load(failing));
  EXPECT_EQ(r.Data(), nullptr);
  FileData f;
  EXPECT_FALSE(f.Load(failing));
  EXPECT_EQ(f.buffer.size, 0u);

  // A stream that cannot be read (the caller's mode is write-only).
  Write(P("data.bin"), "content");
  FileData w;
  // Append mode opens the file without the right to read, so the failure comes from the read and
  // not from the open.
  w.mode = "ab";
  EXPECT_FALSE(w.Load(P("data.bin").c_str()));
  EXPECT_EQ(w.buffer.size, 0u);
}

TEST_F(FilesTest, FileDataLoadAndAppend) {
  Write(P("one.bin"), std::string("a\0b", 3));
  Write(P("two.bin"), "cd");
  FileData f;
  ASSERT_TRUE(f.Load(P("one.bin").c_str()));
  ASSERT_EQ(f.buffer.size, 3u);
  // Two zero bytes follow the content and are not counted in size, hence the capacity of at least
  // 3 + 2 = 5. Text in either one-byte or two-byte characters is thus terminated.
  EXPECT_EQ(f.buffer.data[3], 0);
  EXPECT_EQ(f.buffer.data[4], 0);
  EXPECT_GE(f.buffer.capacity, 5u);
  ASSERT_TRUE(f.LoadAndAppend(P("two.bin").c_str()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f.buffer.data), f.buffer.size), std::string("a\0bcd", 5));
  // The appended bytes start at offset 3, over the old terminator, and get a new one behind them.
  EXPECT_STREQ(reinterpret_cast<char*>(f.buffer.data) + 3, "cd");
  EXPECT_FALSE(f.LoadAndAppend(P("missing").c_str()));
  EXPECT_EQ(f.buffer.size, 5u);
  EXPECT_FALSE(f.Load(P("missing").c_str()));
  EXPECT_EQ(f.buffer.size, 0u);
  FileData nullMode;
  // A null mode falls back to one that can read.
  nullMode.mode = nullptr;
  EXPECT_TRUE(nullMode.Load(P("two.bin").c_str()));
  Write(P("empty.bin"), "");
  EXPECT_TRUE(f.Load(P("empty.bin").c_str()));
  EXPECT_EQ(f.buffer.size, 0u);
  // Even an empty file leaves a buffer with a terminator, so data can be used as a string.
  EXPECT_EQ(f.buffer.data[0], 0);
}

TEST_F(FilesTest, FileTestsAndListing) {
  Write(P("a.pem"), "x");
  Write(P("b.PEM"), "x");
  Write(P("c.txt"), "x");
  fs::create_directories(P("sub.pem"));
  ::symlink("nowhere", P("dangling").c_str());

  EXPECT_TRUE(FileExists(P("a.pem").c_str()));
  // The test follows links, so a link without a target does not exist for it.
  EXPECT_TRUE(FileExists(P("dangling").c_str()) == false);
  EXPECT_TRUE(PathExists(dir_.c_str()));
  EXPECT_TRUE(IsRegularFile(P("a.pem").c_str()));
  EXPECT_FALSE(IsRegularFile(dir_.c_str()));
  EXPECT_TRUE(IsDirectory(dir_.c_str()));
  EXPECT_FALSE(IsDirectory(P("a.pem").c_str()));
  EXPECT_FALSE(PathExists(P("missing").c_str()));
  EXPECT_FALSE(FileExists(nullptr));

  // Directory order is not defined, so the names are sorted before they are compared.
  auto sorted = [](const StringList& list) {
    std::vector<std::string> v;
    for (const String& s : list) v.push_back(Text(s));
    std::sort(v.begin(), v.end());
    return v;
  };
  // The extension is matched without regard to case, and directories count as matches too.
  EXPECT_EQ(sorted(GetFileList((dir_ + "/*.pem").c_str())),
            (std::vector<std::string>{P("a.pem"), P("b.PEM"), P("sub.pem")}));
  // The listing takes the names as the directory gives them, with the two dot entries and the
  // dangling link among them. Callers that need real files must test each one.
  EXPECT_EQ(sorted(GetFileList((dir_ + "/*").c_str())),
            (std::vector<std::string>{P("."), P(".."), P("a.pem"), P("b.PEM"), P("c.txt"), P("dangling"),
                                      P("sub.pem")}));
  // A pattern without a directory part finds nothing; the working directory is not searched in its
  // place.
  EXPECT_EQ(GetFileList("*.pem").Count(), 0u);
  EXPECT_EQ(GetFileList((dir_ + "/nodir/*").c_str()).Count(), 0u);
  EXPECT_EQ(GetFileList((dir_ + "/").c_str()).Count(), 0u);
  EXPECT_EQ(Text(GetFirstFileMatch((dir_ + "/c.*").c_str())), P("c.txt"));
  EXPECT_TRUE(GetFirstFileMatch((dir_ + "/*.none").c_str()).IsEmpty());

  // With no application path known, the directory falls back to ".", a borrowed text, and file
  // names are built on that.
  EXPECT_TRUE(GetApplicationPath().IsEmpty());
  String appDir = GetApplicationDirectory();
  EXPECT_EQ(Text(appDir), ".");
  EXPECT_FALSE(appDir.IsOwned());
  EXPECT_EQ(Text(GetApplicationFile("x.conf")), "./x.conf");
}

TEST_F(FilesTest, TemporaryNamesAreCreatedFiles) {
  String name = GenerateTempFileName();
  std::string prefix = root_.Path() + "/tmp/zev";
  ASSERT_EQ(Text(name).substr(0, prefix.size()), prefix);
  // Six characters follow the prefix "zev".
  EXPECT_EQ(name.Length(), prefix.size() + 6);
  struct stat st;
  ASSERT_EQ(::lstat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first file still exists at this point, so the second call has to find another name.
  EXPECT_NE(Text(GenerateTempFileName()), Text(name));

  // Without a usable /tmp the fallback name is created exclusively in the
  // working directory; planted names (files, links) are skipped.
  fs::remove_all(root_.Path() + "/tmp");
  // The working directory belongs to the whole process, so it is saved here and restored at the
  // end.
  char oldCwd[PATH_MAX];
  ASSERT_NE(::getcwd(oldCwd, sizeof oldCwd), nullptr);
  std::string cwd = root_.Path() + "/cwd";
  fs::create_directories(cwd);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);

  String first = GenerateTempFileName();
  ASSERT_FALSE(first.IsEmpty());
  long n = 0;
  // The number in the fallback name is read back so that the names tried next can be predicted.
  ASSERT_EQ(sscanf(first.c_str(), "zev%6ld.tmp", &n), 1) << first.c_str();
  EXPECT_EQ(first.Length(), strlen("zev000000.tmp"));
  ASSERT_EQ(::lstat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  char planted[32], link[32], next[32];
  // The counter goes up by one per attempt. If the first name was zev000041.tmp, then 42 is taken
  // by a file and 43 by a link, so the next call must return zev000044.tmp.
  snprintf(planted, sizeof planted, "zev%06ld.tmp", n + 1);
  snprintf(link, sizeof link, "zev%06ld.tmp", n + 2);
  snprintf(next, sizeof next, "zev%06ld.tmp", n + 3);
  Write(cwd + "/" + planted, "someone else's");
  ASSERT_EQ(::symlink((root_.Path() + "/victim").c_str(), link), 0);
  String second = GenerateTempFileName();
  EXPECT_EQ(Text(second), next);
  // Creation through the dangling link would have made this target, so its absence shows that the
  // link was not followed.
  EXPECT_EQ(::access((root_.Path() + "/victim").c_str(), F_OK), -1);
  std::ifstream in(cwd + "/" + planted);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "someone else's");

  // Nowhere to create a file: a clear failure, no name.
  ASSERT_EQ(::chdir("/"), 0);
  std::string gone = root_.Path() + "/gone";
  fs::create_directories(gone);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  fs::remove(gone);
  // The process now stands in a directory that has been removed, where no file can be created, and
  // /tmp is still gone. The result is an empty name.
  EXPECT_TRUE(GenerateTempFileName().IsEmpty());
  ASSERT_EQ(::chdir(oldCwd), 0);
}

TEST(Path, SplitAndParts) {
  struct Case {
    const char* path;
    const char* dir;
    const char* file;
  } cases[] = {{"/etc/x.conf", "/etc/", "x.conf"}, {"/etc/", "/etc/", ""}, {"name", "", "name"},
               {"/", "/", ""},                     {"", "", ""},            {"a/b/c", "a/b/", "c"}};
  for (const Case& c : cases) {
    // The old texts show that both outputs are overwritten even when a part is empty. The
    // directory keeps its final slash, so joining the two parts gives the path again.
    String dir("stale"), file("stale");
    Path::SplitPath(c.path, &dir, &file);
    EXPECT_EQ(Text(dir), c.dir) << c.path;
    EXPECT_EQ(Text(file), c.file) << c.path;
    EXPECT_EQ(Text(Path::GetDirectoryName(c.path)), c.dir);
    EXPECT_EQ(Text(Path::GetFileName(c.path)), c.file);
  }
  // Either output may be null when the caller has no use for it.
  Path::SplitPath("/a/b", nullptr, nullptr);

  struct Ext {
    const char* path;
    const char* without;
    const char* ext;
    // The last dot of the file name decides, and dots in directories don't count. ".hidden" is all
    // extension with an empty name, while "x." has an extension that is empty. A backslash after
    // the dot makes HasExtension false although GetExtension still returns the text.
    bool has;
  } exts[] = {{"x.tar.gz", "x.tar", "gz", true},   {"/p/x.tar.gz", "x.tar", "gz", true},
              {"/p.d/name", "name", "", false},    {".hidden", "", "hidden", true},
              {"noext", "noext", "", false},       {"/p/x.", "x", "", true},
              {"c:name", "c:name", "", false},     {"a.b\\c", "a", "b\\c", false}};
  for (const Ext& e : exts) {
    EXPECT_EQ(Text(Path::GetFileNameWithoutExtension(e.path)), e.without) << e.path;
    EXPECT_EQ(Text(Path::GetExtension(e.path)), e.ext) << e.path;
    EXPECT_EQ(HasExtension(e.path), e.has) << e.path;
  }

  struct Change {
    const char* path;
    const char* ext;
    // The new extension may come with or without its dot. An empty or null one removes the old
    // extension together with its dot, while "." leaves just the dot.
    const char* expect;
  } changes[] = {{"/p/x.txt", "pem", "/p/x.pem"}, {"/p/x.txt", ".pem", "/p/x.pem"}, {"/p/x", "pem", "/p/x.pem"},
                 {"/p.d/x", "pem", "/p.d/x.pem"}, {"/p/x.txt", "", "/p/x"},       {"/p/x.txt", nullptr, "/p/x"},
                 {"/p/x.txt", ".", "/p/x."}};
  for (const Change& c : changes)
    EXPECT_EQ(Text(Path::ChangeExtension(c.path, c.ext)), c.expect) << c.path << " " << (c.ext ? c.ext : "null");

  EXPECT_TRUE(IsAbsolutePath("/x"));
  EXPECT_FALSE(IsAbsolutePath("x/"));
  EXPECT_FALSE(IsAbsolutePath(nullptr));
}

TEST(Path, CombineFullAndNormalize) {
  const char* p1[] = {"/a", "b", "/c", "d"};
  // An absolute part discards everything before it, so "/a" and "b" are lost once "/c" is reached.
  EXPECT_EQ(Text(Path::Combine(4, p1)), "/c/d");
  const char* p2[] = {"a/", "b"};
  EXPECT_EQ(Text(Path::Combine(2, p2)), "a/b");
  const char* p3[] = {nullptr, "", "x", nullptr, "y:", "z", "w\\", "v"};
  // Null and empty parts are skipped, and no slash is added after a part that ends in a colon or a
  // backslash: "y:" and "z" join directly, as do "w\\" and "v".
  EXPECT_EQ(Text(Path::Combine(8, p3)), "x/y:z/w\\v");
  EXPECT_TRUE(Path::Combine(0, p3).IsEmpty());
  EXPECT_EQ(Text(Path::Combine("/dir", "file")), "/dir/file");

  // An absolute path comes back as a borrowed pointer to the caller's text, so that text must
  // outlive the result. Static storage guarantees it here.
  static const char kAbs[] = "/abs/path";
  String full = Path::GetFullPath(kAbs);
  EXPECT_EQ(full.Data(), kAbs);  // borrowed
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(Text(Path::GetFullPath("rel/x")), std::string(cwd) + "/rel/x");

  struct Case {
    const char* in;
    // Repeated and trailing slashes and "." parts vanish, and ".." removes the part before it but
    // stops at the root, so "/a/b/../../.." gives "/". Names such as "..." and "..x" are ordinary
    // parts.
    const char* out;
  } cases[] = {{"/a/./b//c/../d/", "/a/b/d"}, {"/ab/../ef", "/ef"},      {"/..", "/"},
               {"//x///y", "/x/y"},          {"/", "/"},                 {"/a/b/../../..", "/"},
               {"/.../..x/.y", "/.../..x/.y"}, {"/a/.", "/a"},           {"/a/b/..", "/a"}};
  for (const Case& c : cases) EXPECT_EQ(Text(Path::Normalize(c.in)), c.out) << c.in;
  std::string parent = fs::path(cwd).parent_path().string();
  // A relative path is first completed with the working directory, so ".." gives that directory's
  // parent.
  EXPECT_EQ(Text(Path::Normalize("..")), parent == "" ? "/" : parent);
}
