/*
 * Tests the seven embedded SVG icons. IconAssets::list returns the same fixed set whatever it is
 * asked, and IconAssets::load returns a document only for an exact path. Each document is parsed
 * with pugixml and checked for its root attributes and its child elements in order. The tests also
 * check the dots, which are drawn as near-zero lines, and the geometry of the loader's arc.
 */
#include "ui/icons.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cmath>
#include <map>

namespace lanternquill::ui {
namespace {

// The expected listing, in the order list must return it.
const std::vector<std::string> seven{"icons/copy.svg",     "icons/check.svg",  "icons/alert.svg", "icons/info.svg",
                                     "icons/terminal.svg", "icons/loader.svg", "icons/phone.svg"};

TEST(IconAssets, ListsTheSevenWhateverItIsAsked) {
  // The argument is ignored: an empty string, a folder, a foreign folder and a file path all give
  // the same seven.
  for (const char* asked : {"", "icons", "icons/", "anything/else", "icons/copy.svg"}) {
    SCOPED_TRACE(asked);
    EXPECT_EQ(IconAssets::list(asked), seven);
  }
}

// Element names of the drawing, in document order.
std::vector<std::string> shapes(const pugi::xml_node& svg) {
  // Every child node is counted, so a stray text node would add an empty name and break the
  // comparison.
  std::vector<std::string> names;
  for (const auto& child : svg.children()) {
    names.emplace_back(child.name());
  }
  return names;
}

TEST(IconAssets, EachDocumentIsA24UnitOutlineOfItsShapes) {
  const std::map<std::string, std::vector<std::string>> drawn{
      {"icons/copy.svg", {"rect", "path"}},
      {"icons/check.svg", {"polyline"}},
      {"icons/alert.svg", {"path", "line", "line"}},
      {"icons/info.svg", {"circle", "line", "line"}},
      {"icons/terminal.svg", {"rect", "polyline", "line"}},
      {"icons/loader.svg", {"path"}},
      {"icons/phone.svg", {"rect", "line", "path", "path", "path", "path"}},
  };
  // Compared as a map, so attribute order is free, but a missing, extra or changed attribute
  // fails.
  const std::map<std::string, std::string> root{
      {"xmlns", "http://www.w3.org/2000/svg"},
      {"width", "24"},
      {"height", "24"},
      {"viewBox", "0 0 24 24"},
      {"fill", "none"},
      {"stroke", "#000"},
      {"stroke-width", "2"},
      {"stroke-linecap", "round"},
      {"stroke-linejoin", "round"},
  };
  for (const auto& path : seven) {
    SCOPED_TRACE(path);
    const auto document = IconAssets::load(path);
    ASSERT_TRUE(document);
    pugi::xml_document xml;
    const auto parsed = xml.load_buffer(document->data(), document->size());
    ASSERT_TRUE(parsed) << parsed.description();
    const auto svg = xml.document_element();
    EXPECT_STREQ(svg.name(), "svg");
    std::map<std::string, std::string> attributes;
    for (const auto& attribute : svg.attributes()) {
      attributes[attribute.name()] = attribute.value();
    }
    EXPECT_EQ(attributes, root);
    EXPECT_EQ(shapes(svg), drawn.at(path));
    EXPECT_EQ(IconAssets::load(path), document) << "built the same every time";
  }
}

TEST(IconAssets, DotsAreStrokesOfAHundredthOfAUnit) {
  for (const auto& path : {"icons/alert.svg", "icons/info.svg", "icons/phone.svg"}) {
    SCOPED_TRACE(path);
    pugi::xml_document xml;
    const auto document = IconAssets::load(path);
    ASSERT_TRUE(xml.load_string(document->c_str()));
    int dots = 0;
    for (const auto& line : xml.document_element().children("line")) {
      const double length = std::hypot(line.attribute("x2").as_double() - line.attribute("x1").as_double(),
                                        line.attribute("y2").as_double() - line.attribute("y1").as_double());
      dots += std::abs(length - 0.01) < 1e-9 ? 1 : 0;
    }
    EXPECT_EQ(dots, 1);
  }
}

TEST(IconAssets, LoaderIsOneOpenArcOfRadiusNine) {
  pugi::xml_document xml;
  const auto document = IconAssets::load("icons/loader.svg");
  ASSERT_TRUE(document);
  ASSERT_TRUE(xml.load_string(document->c_str()));
  const std::string d = xml.document_element().child("path").attribute("d").value();
  double x0 = 0, y0 = 0, rx = 0, ry = 0, rotation = 0, x1 = 0, y1 = 0;
  int large = 0, sweep = 0;
  // The pattern allows no commas; sscanf returns 9 only when every field of the move and the arc
  // was read.
  ASSERT_EQ(std::sscanf(d.c_str(), "M%lf %lfA%lf %lf %lf %d %d %lf %lf", &x0, &y0, &rx, &ry, &rotation, &large, &sweep,
                        &x1, &y1),
            9)
      << d;
  // The arc starts at (21, 12), 9 to the right of (12, 12), the centre of the 24-unit box.
  EXPECT_EQ(std::pair(x0, y0), std::pair(21.0, 12.0));
  EXPECT_EQ(std::pair(rx, ry), std::pair(9.0, 9.0));
  // The end point comes from a calculation, so it is checked to lie within 0.01 of the radius
  // rather than exactly on it.
  EXPECT_NEAR(std::hypot(x1 - 12, y1 - 12), 9, 0.01) << "ends on the circle";
  EXPECT_EQ(large, 1) << "most of a turn";
  EXPECT_EQ(sweep, 1) << "clockwise";
}

TEST(IconAssets, NearMissPathsGiveNothing) {
  // Only an exact path loads. There is no trimming, case folding or path normalisation, a leading
  // slash is refused, and a prefix or suffix does not match.
  for (const char* path : {"", "icons/", "icons/copy", "copy.svg", "/icons/copy.svg", "icons/copy.svg ",
                           " icons/copy.svg", "icons/Copy.svg", "ICONS/copy.svg", "icons//copy.svg",
                           "icons/copy.svg/", "./icons/copy.svg", "icons/other.svg", "icons/loader.svgz"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(IconAssets::load(path), std::nullopt);
  }
  // The view is 15 bytes and ends with a NUL; load must compare the whole length, not stop at the
  // NUL.
  EXPECT_EQ(IconAssets::load(std::string_view("icons/copy.svg\0", 15)), std::nullopt);
}

}  // namespace
}  // namespace lanternquill::ui
