// Load time of datfiles whose romof chains are long: a chain ending in a
// bios, listed from either end, a loop, and a chain that ends at a missing
// set (repaired machine by machine). Loading must grow linearly with the
// length in each shape.
//
//   bench_datfile_chain
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <pugixml.hpp>

#include "model/datfile_open.h"

namespace {

enum class Shape { ToBios, FromBios, Loop, Broken };

std::string chainXml(int length, Shape shape) {
    auto name = [](int i) { return "m" + std::to_string(i); };
    std::string xml = "<mame>";
    for (int k = 0; k < length; ++k) {
        int i = shape == Shape::FromBios ? length - 1 - k : k;
        xml += "<machine name=\"" + name(i) + "\"";
        if (i + 1 < length)
            xml += " romof=\"" + name(i + 1) + "\"";
        else if (shape == Shape::Loop)
            xml += " romof=\"m0\"";
        else if (shape == Shape::Broken)
            xml += " romof=\"missing\"";
        else
            xml += " isbios=\"yes\"";
        xml += "><rom name=\"r" + std::to_string(i) + "\" size=\"1\" crc=\"00000000\"/></machine>";
    }
    return xml + "</mame>";
}

}  // namespace

int main() {
    auto logger = kavrin::makeNullLogger();
    const std::pair<Shape, const char*> shapes[] = {
        {Shape::ToBios, "to a bios"}, {Shape::FromBios, "listed from the bios"}, {Shape::Loop, "loop"},
        {Shape::Broken, "to a missing set"}};
    std::printf("%-22s %8s %10s\n", "romof chain", "length", "load s");
    for (const auto& [shape, text] : shapes) {
        for (int length : {4000, 16000, 32000}) {
            auto document = std::make_shared<pugi::xml_document>();
            auto xml = chainXml(length, shape);
            document->load_string(xml.c_str());
            auto start = std::chrono::steady_clock::now();
            auto datFile = kavrin::makeDatFile(document);
            datFile->load(true, logger);
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf("%-22s %8d %10.3f\n", text, length, seconds);
        }
    }
    return 0;
}
