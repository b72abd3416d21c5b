// Writes the seed inputs of every fuzz target into <out>/<target>/, from
// the shared fixtures (the weight files and the pickle streams inside them),
// the source tree's speech model and a few small texts of each kind.
//   make_seeds <shared dir> <out dir> <models dir>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened throws, and main
// turns that into its error message and exit status 1.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The seeds are named seed0, seed1 and so on by their place in the list. An existing folder is
// accepted and its files of the same names are overwritten; a shorter list leaves the
// higher-numbered ones standing.
void write_seeds(const fs::path& dir, const std::vector<std::string>& seeds) {
  fs::create_directories(dir);
  for (std::size_t i = 0; i < seeds.size(); ++i)
    std::ofstream(dir / ("seed" + std::to_string(i)), std::ios::binary) << seeds[i];
}

// Little-endian: the bytes 34 12 (hex) give 0x1234. The casts keep a byte of 0x80 or more from
// being sign-extended into the result. The caller has to make sure that at + 1 lies inside the
// string.
unsigned le16(const std::string& s, std::size_t at) {
  return static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8);
}

// The first entry of a stored (uncompressed) zip archive: torch.save puts
// data.pkl first, its data ended by a data descriptor.
std::string first_entry(const std::string& zip) {
  // The local file header has 30 fixed bytes, so this size check also covers both le16 reads
  // below, which touch bytes 26 to 29.
  if (zip.size() < 30 || zip.compare(0, 4, "PK\x03\x04") != 0) throw std::runtime_error("not a zip archive");
  // The name and the extra field, whose lengths stand at 26 and 28, come between the fixed header
  // and the data. A 16-byte name and no extra field put the data at 30 + 16 = 46.
  const std::size_t start = 30 + le16(zip, 26) + le16(zip, 28);
  // A start beyond the end of the archive finds nothing either, so lengths that are too large end
  // in the exception below.
  const std::size_t end = zip.find("PK\x07\x08", start);
  if (end == std::string::npos) throw std::runtime_error("no data descriptor");
  return zip.substr(start, end - start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: make_seeds <shared dir> <out dir> <models dir>\n";
    return 2;
  }
  const fs::path shared = argv[1], out = argv[2], source_models = argv[3];
  try {
    // Both weight files are read before the first write, so if either is missing no seed is
    // written.
    const fs::path models = shared / "fixtures" / "htdemucs";
    const std::string tiny = read_bytes(models / "tiny.th");
    const std::string full = read_bytes(models / "full_random.th");
    write_seeds(out / "fuzz_weight_file", {tiny});
    write_seeds(out / "fuzz_torchscript_tensors", {read_bytes(source_models / "silero-vad" / "silero_vad.jit"), tiny});
    using namespace std::string_literals;
    // The s suffix builds each string with its full length; without it the text would end at the
    // first zero byte. The literals are split where a hex escape is followed by a letter such as a
    // or c, which would otherwise be read as part of the escape.
    write_seeds(out / "fuzz_unpickle", {first_entry(tiny), first_entry(full),
                                        "\x80\x02}q\x00(X\x01\x00\x00\x00"
                                        "a]q\x01(K\x01J\xfe\xff\xff\xffM,\x01G\x3f\xf8\x00\x00\x00\x00\x00\x00\x88Ne"
                                        "ch\x01u."s,
                                        "\x80\x02"
                                        "cfractions\nFraction\nK\x17K\x14\x86R."s,
                                        "\x80\x02]q\x00h\x00"
                                        "a."s});
    write_seeds(out / "fuzz_base64",
                {"\x03UklGRiQAAABXQVZFZm10IBAAAAABAAEA", "\x05QUJD", "\x01QQ==", "\x07QUI=\n", "\x02QU JD\r\nRA=="});
    write_seeds(
        out / "fuzz_bridge_channel",
        {"\x01{\"id\":\"1\",\"op\":\"call\",\"name\":\"choose_folder\",\"args\":[]}\n",
         "\x01{\"id\":\"2\",\"op\":\"begin\",\"args\":[\"take.wav\",null]}\n{\"id\":\"2\",\"op\":\"chunk\"}\tUklG"
         "\n{\"id\":\"2\",\"op\":\"chunk\"}\tRiQA\n{\"id\":\"2\",\"op\":\"end\"}\n",
         "\x00{\"id\":\"3\",\"op\":\"call\",\"name\":\"save_wav\",\"args\":[\"a.wav\",\"UklG\",\"/tmp\"]}\n",
         "\x01{\"id\":\"4\",\"op\":\"call\",\"name\":\"open_url\",\"args\":[\"https://example.org/\"]}\n"
         "{\"id\":\"5\",\"op\":\"abort\"}\n"});
    write_seeds(out / "fuzz_upload_names", {"clip.MOV", "take.final.mp4", ".hidden", "name.", "C:\\video\\a.MKV",
                                            "dir/sub.x/file", "x.-rf", "voice.wav"});
    write_seeds(out / "fuzz_number_field", {"12.5", " -23 ", "1e308", "NaN", "-inf", "+5", "0x10", "-0", "1e-400"});
  } catch (const std::exception& e) {
    std::cerr << "make_seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
