// Writes examples/equality256.v, the example authentication netlist: output o
// is 1 exactly when the 256-bit inputs g_input and e_input are equal.
//
//   gen-equality > examples/equality256.v   writes the netlist
//   gen-equality --check PATH               exits 1 unless PATH holds it
//
// Bit 0 is compared with XNOR (1 when equal), bits 1..255 with XOR (1 when
// different); an OR tree joins the 255 differences, and a final ANDN gives
// "bit 0 equal AND NOT any other bit different".
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kBits = 256;

struct GateLine {
  std::string_view keyword;
  std::string name;
  std::string a;  // first parameter
  std::string b;  // second parameter
  std::string z;  // driven wire
};

std::string bit(std::string_view input, int i) {
  return std::string(input) + "[" + std::to_string(i) + "]";
}

std::string netlist() {
  std::vector<std::string> wires;
  std::vector<GateLine> gates;

  wires.push_back("same_0");
  gates.push_back({"XNOR", "cmp_0", bit("g_input", 0), bit("e_input", 0), "same_0"});

  std::vector<std::string> level;
  for (int i = 1; i < kBits; ++i) {
    std::string diff = "diff_" + std::to_string(i);
    wires.push_back(diff);
    gates.push_back({"XOR", "cmp_" + std::to_string(i), bit("g_input", i), bit("e_input", i), diff});
    level.push_back(diff);
  }

  int joined = 0;
  while (level.size() > 1) {
    std::vector<std::string> next;
    for (std::size_t i = 0; i < level.size(); i += 2) {
      if (i + 1 == level.size()) {
        next.push_back(level[i]);
        continue;
      }
      std::string any = "any_" + std::to_string(joined);
      wires.push_back(any);
      gates.push_back({"OR", "join_" + std::to_string(joined), level[i], level[i + 1], any});
      next.push_back(any);
      ++joined;
    }
    level = std::move(next);
  }
  // ANDN computes its second parameter AND NOT its first.
  gates.push_back({"ANDN", "result", level[0], "same_0", "o"});

  std::ostringstream out;
  out << "/* Equality of two " << kBits << "-bit inputs: o is 1 exactly when g_input equals\n"
      << "   e_input. Written by tools/gen_equality.cc; regenerate rather than edit. */\n"
      << "module equality" << kBits << "(g_input, e_input, o);\n"
      << "  input [" << kBits - 1 << ":0] g_input;\n"
      << "  input [" << kBits - 1 << ":0] e_input;\n"
      << "  output o;\n";
  for (const std::string& w : wires) {
    out << "  wire " << w << ";\n";
  }
  for (const GateLine& g : gates) {
    out << "  " << g.keyword << " " << g.name << " (.A(" << g.a << "), .B(" << g.b << "), .Z("
        << g.z << "));\n";
  }
  out << "endmodule\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string text = netlist();
  if (argc == 1) {
    std::cout << text;
    return std::cout.flush() ? 0 : 1;
  }
  if (argc == 3 && std::string_view(argv[1]) == "--check") {
    std::ifstream in(argv[2], std::ios::binary);
    std::ostringstream have;
    have << in.rdbuf();
    if (!in || have.str() != text) {
      std::fprintf(stderr, "%s is missing or out of date: run gen-equality > %s\n", argv[2],
                   argv[2]);
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: gen-equality [--check PATH]\n");
  return 2;
}
