// Load order of the built library. The trace tool's start-up is a priority-103
// constructor: it must run after the priority initialisers below it (the
// protobuf schema's descriptors at 101 and 102) and before every ordinary
// static initialiser, which run subsystem by subsystem in link order (see
// src/CMakeLists.txt). Both orders are read back from libzrpti.so's
// .init_array, the list the dynamic loader walks front to back.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr char kStartUp[] = "_kq_tracer_driver_load";
constexpr int kStartUpPriority = 103;

// The functions of .init_array, in the order the loader calls them.
std::vector<std::string> initArrayFunctions(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (image.size() < sizeof(Elf64_Ehdr)) return {};
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    return {};
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  std::memcpy(sections.data(), image.data() + header.e_shoff, header.e_shnum * sizeof(Elf64_Shdr));
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  auto sectionName = [&](const Elf64_Shdr& s) {
    return image.data() + names.sh_offset + s.sh_name;
  };

  const Elf64_Shdr* initArray = nullptr;
  std::map<uint64_t, std::string> functions;  // address -> symbol
  std::map<uint64_t, uint64_t> relative;      // relocated address -> value
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_type == SHT_INIT_ARRAY) initArray = &s;
    if (s.sh_type == SHT_SYMTAB) {
      const char* strings = image.data() + sections[s.sh_link].sh_offset;
      for (size_t i = 0; i < s.sh_size / sizeof(Elf64_Sym); ++i) {
        Elf64_Sym sym;
        std::memcpy(&sym, image.data() + s.sh_offset + i * sizeof sym, sizeof sym);
        if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_value != 0)
          functions.emplace(sym.st_value, strings + sym.st_name);
      }
    }
    if (s.sh_type == SHT_RELA && std::strcmp(sectionName(s), ".rela.dyn") == 0) {
      for (size_t i = 0; i < s.sh_size / sizeof(Elf64_Rela); ++i) {
        Elf64_Rela rela;
        std::memcpy(&rela, image.data() + s.sh_offset + i * sizeof rela, sizeof rela);
        if (ELF64_R_TYPE(rela.r_info) == R_X86_64_RELATIVE) relative[rela.r_offset] = rela.r_addend;
      }
    }
  }
  std::vector<std::string> order;
  if (initArray == nullptr) return order;
  for (uint64_t at = 0; at < initArray->sh_size; at += sizeof(uint64_t)) {
    // A shared object's entries are relative relocations; the addend is the address.
    uint64_t address = 0;
    std::memcpy(&address, image.data() + initArray->sh_offset + at, sizeof address);
    if (auto r = relative.find(initArray->sh_addr + at); r != relative.end()) address = r->second;
    auto f = functions.find(address);
    order.push_back(f != functions.end() ? f->second : "?");
  }
  return order;
}

// "_GLOBAL__sub_I_00101_0_file.cc" -> 101; an ordinary initialiser -> none.
std::optional<int> priorityOf(const std::string& name) {
  constexpr std::string_view kPrefix = "_GLOBAL__sub_I_";
  if (name.rfind(kPrefix, 0) != 0 || name.size() < kPrefix.size() + 6) return std::nullopt;
  const std::string digits = name.substr(kPrefix.size(), 5);
  if (digits.find_first_not_of("0123456789") != std::string::npos ||
      name[kPrefix.size() + 5] != '_')
    return std::nullopt;
  return std::atoi(digits.c_str());
}

// "_GLOBAL__sub_I_zrpti_debug.cpp" -> "zrpti_debug.cpp"; anything else -> "".
std::string ordinaryInitialiserFile(const std::string& name) {
  constexpr std::string_view kPrefix = "_GLOBAL__sub_I_";
  if (name.rfind(kPrefix, 0) != 0 || priorityOf(name)) return "";
  return name.substr(kPrefix.size());
}

// The order load-time objects need: the tracer core first, the catalogue and
// the counter context after it, then the range profiler and the schema's
// default messages, the trace tool last. A subsystem not built yet owns no file.
const std::vector<std::string> kSubsystemOrder = {"core", "counters", "profiler", "tracetool"};

class StartupOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    order_ = initArrayFunctions(ZRPTI_LIBRARY_PATH);
    ASSERT_FALSE(order_.empty()) << "no .init_array read from " << ZRPTI_LIBRARY_PATH;
    for (size_t i = 0; i < order_.size(); ++i)
      if (order_[i].find(kStartUp) != std::string::npos) startUps_.push_back(i);
    ASSERT_EQ(startUps_.size(), 1u) << "the trace tool's start-up must be in .init_array once";
  }

  std::string listing() const {
    std::string all;
    for (const std::string& f : order_) all += "  " + f + "\n";
    return all;
  }

  std::vector<std::string> order_;
  std::vector<size_t> startUps_;
};

TEST_F(StartupOrder, TraceToolStartsAfterLowerPrioritiesAndBeforeOrdinaryInitialisers) {
  const size_t startUp = startUps_.front();
  for (size_t i = 0; i < order_.size(); ++i) {
    SCOPED_TRACE(order_[i]);
    if (std::optional<int> priority = priorityOf(order_[i])) {
      // The schema's descriptors (101, 102) must exist when the start-up runs.
      EXPECT_EQ(*priority < kStartUpPriority, i < startUp) << listing();
    } else if (!ordinaryInitialiserFile(order_[i]).empty()) {
      EXPECT_GT(i, startUp) << listing();
    }
  }
}

TEST_F(StartupOrder, OrdinaryInitialisersRunSubsystemBySubsystemInLinkOrder) {
  const std::vector<std::string>& subs = kSubsystemOrder;
  // The last subsystem seen so far; a later initialiser may not belong to an earlier one.
  size_t last = 0;
  std::string lastFile;
  size_t mapped = 0;
  for (const std::string& f : order_) {
    const std::string file = ordinaryInitialiserFile(f);
    if (file.empty()) continue;
    for (size_t s = 0; s < subs.size(); ++s) {
      if (!std::filesystem::exists(std::filesystem::path(ZRPTI_SOURCE_DIR) / subs[s] / file))
        continue;
      ++mapped;
      EXPECT_GE(s, last) << file << " (" << subs[s] << ") runs after " << lastFile << " ("
                         << subs[last] << ")\n"
                         << listing();
      last = s;
      lastFile = file;
    }
  }
  // The tracer core and the catalogue both build objects at load time.
  EXPECT_GE(mapped, 2u) << listing();
}

}  // namespace
