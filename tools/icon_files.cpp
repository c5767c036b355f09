// Build step: assembles the Windows and the Apple icon files from square PNG pictures.
//
//   icon_files FOLDER
//
// Reads FOLDER/N.png for N in 16, 24, 32, 48, 64, 128, 256, 512 and writes FOLDER/icon.ico (the
// PNG images 16, 24, 32, 48, 64 and 256, in this order) and FOLDER/icon.icns.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "icon_files: cannot read " << path << "\n";
        std::exit(1);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out) {
        std::cerr << "icon_files: cannot write " << path << "\n";
        std::exit(1);
    }
}

void le16(std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
void le32(std::string& s, std::uint32_t v) {
    le16(s, v & 0xffff);
    le16(s, v >> 16);
}
void be32(std::string& s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: icon_files FOLDER\n";
        return 1;
    }
    const std::string dir = argv[1];
    const auto png = [&](int size) { return read(dir + "/" + std::to_string(size) + ".png"); };

    // ICO: the directory, then each image as a whole PNG file.
    const std::vector<int> ico_sizes = {16, 24, 32, 48, 64, 256};
    std::vector<std::string> images;
    for (const int s : ico_sizes) images.push_back(png(s));
    std::string ico;
    le16(ico, 0);
    le16(ico, 1);
    le16(ico, static_cast<unsigned>(images.size()));
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const int s = ico_sizes[i];
        ico += static_cast<char>(s >= 256 ? 0 : s);
        ico += static_cast<char>(s >= 256 ? 0 : s);
        ico += '\0';  // no palette
        ico += '\0';
        le16(ico, 1);   // planes
        le16(ico, 32);  // bits a pixel
        le32(ico, static_cast<std::uint32_t>(images[i].size()));
        le32(ico, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const auto& im : images) ico += im;
    write(dir + "/icon.ico", ico);

    // ICNS: one PNG element per kind of image.
    const std::vector<std::pair<const char*, int>> kinds = {
        {"icp4", 16}, {"icp5", 32}, {"icp6", 64}, {"ic07", 128}, {"ic08", 256},
        {"ic09", 512}, {"ic11", 32}, {"ic12", 64}, {"ic13", 256}, {"ic14", 512}};
    std::string body;
    for (const auto& [type, size] : kinds) {
        const std::string p = png(size);
        body += type;
        be32(body, static_cast<std::uint32_t>(p.size() + 8));
        body += p;
    }
    std::string icns = "icns";
    be32(icns, static_cast<std::uint32_t>(body.size() + 8));
    write(dir + "/icon.icns", icns + body);
    return 0;
}
