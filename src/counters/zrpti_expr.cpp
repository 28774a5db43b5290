/*
 * Implements the formula engine: evaluation for each node kind, sorting operand tokens into
 * constants, function calls, variables and definitions, and a recursive-descent parser. Expr::init
 * resets the parse and calls ParseExpr. ParseExpr pulls operands from ParseArg, which cuts one
 * token and hands it to bin_expr_t::CreateArg. CreateArg expands a defined name through
 * ParseNested, which builds a child Expr sharing the parent's cache and family. The family's
 * nesting count (through nesting_guard_t) and Join's height check cap recursion. The family's
 * variable list is cleared only by a top-level init.
 */
#include "counters/zrpti_expr.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

namespace zrpti {

exception_t::exception_t(std::string message) : message_(std::move(message)) {}
exception_t::~exception_t() = default;
const char* exception_t::what() const noexcept { return message_.c_str(); }

// A null table leaves every name unknown, so any var_expr_t evaluated against it throws. Values
// above 2^53 are rounded by the conversion to double.
bool Args::Lookup(const std::string& name, double& value) const {
  if (values_ == nullptr) return false;
  const auto it = values_->find(name);
  if (it == values_->end()) return false;
  value = static_cast<double>(it->second);
  return true;
}

// ---------------------------------------------------------------------------
// Nodes

bin_expr_t::bin_expr_t(std::unique_ptr<bin_expr_t> left, std::unique_ptr<bin_expr_t> right)
    : lhs(std::move(left)),
      rhs(std::move(right)),
      height_(1 + std::max(lhs ? lhs->height_ : 0u, rhs ? rhs->height_ : 0u)) {}

bin_expr_t::~bin_expr_t() = default;

// The left operand is evaluated first, so when both sides would throw, the left side's exception
// is the one that escapes.
double add_expr_t::Eval(const any_cache_t<double>& values) const {
  const double l = lhs->Eval(values);
  return l + rhs->Eval(values);
}
std::string add_expr_t::Symbol() const { return "+"; }

double sub_expr_t::Eval(const any_cache_t<double>& values) const {
  const double l = lhs->Eval(values);
  return l - rhs->Eval(values);
}
std::string sub_expr_t::Symbol() const { return "-"; }

double mul_expr_t::Eval(const any_cache_t<double>& values) const {
  const double l = lhs->Eval(values);
  return l * rhs->Eval(values);
}
std::string mul_expr_t::Symbol() const { return "*"; }

double div_expr_t::Eval(const any_cache_t<double>& values) const {
  const double divisor = rhs->Eval(values);
  if (divisor == 0.0) throw div_zero_exception_t("Divide by zero exception div_expr_t::Eval()");
  return lhs->Eval(values) / divisor;
}
std::string div_expr_t::Symbol() const { return "/"; }

double const_expr_t::Eval(const any_cache_t<double>&) const { return value; }
std::string const_expr_t::Symbol() const {
  std::ostringstream os;
  // The classic locale keeps the printed constant independent of the application's global locale,
  // so 0.5 prints as "0.5" and never with a comma.
  os.imbue(std::locale::classic());
  os << value;
  return os.str();
}

double var_expr_t::Eval(const any_cache_t<double>& values) const {
  double v = 0.0;
  if (!values.Lookup(name, v)) throw exception_t("expr arg lookup '" + name + "' failed");
  return v;
}
std::string var_expr_t::Symbol() const { return name; }

// Example: ("sum", "x", 3) makes the variables x[0], x[1] and x[2]; a count of 0 makes none.
fun_expr_t::fun_expr_t(std::string functionName, const std::string& argument, unsigned int count)
    : fname(std::move(functionName)) {
  args.reserve(count);
  for (unsigned int i = 0; i < count; ++i) {
    args.emplace_back(argument + "[" + std::to_string(i) + "]");
  }
}

std::string fun_expr_t::Symbol() const {
  std::string argument;
  if (!args.empty()) {
    const std::string& first = args.front().name;
    // The first argument is always the argument text plus "[0]", so dropping its last three bytes
    // gives the argument back: "x[0]" becomes "x". With no arguments the result is "sum(,0)".
    argument = first.size() < 3 ? first : first.substr(0, first.size() - 3);
  }
  return fname + "(" + argument + "," + std::to_string(args.size()) + ")";
}

// With no arguments the sum is 0.
double sum_expr_t::Eval(const any_cache_t<double>& values) const {
  double s = 0.0;
  for (const auto& a : args) s += a.Eval(values);
  return s;
}

double avr_expr_t::Eval(const any_cache_t<double>& values) const {
  if (args.empty()) return std::numeric_limits<double>::quiet_NaN();
  double s = 0.0;
  for (const auto& a : args) s += a.Eval(values);
  return s / static_cast<double>(args.size());
}

double min_expr_t::Eval(const any_cache_t<double>& values) const {
  // Because m starts at 2^64, a lone argument above 2^64 also yields 2^64.
  double m = 18446744073709551616.0;  // 2^64
  for (const auto& a : args) {
    const double v = a.Eval(values);
    if (v < m) m = v;
  }
  return m;
}

double max_expr_t::Eval(const any_cache_t<double>& values) const {
  // Because m starts at 0, the result is never below 0: arguments that are all negative give 0.
  double m = 0.0;
  for (const auto& a : args) {
    const double v = a.Eval(values);
    if (v > m) m = v;
  }
  return m;
}

// ---------------------------------------------------------------------------
// Operand tokens

namespace {

// An empty token passes this test, and that is how an empty operand becomes the constant 0.
// Malformed text such as "1.2.3" also passes; NumberValue reads it as 1.2.
bool IsNumberToken(std::string_view token) {
  return token.find_first_not_of("1234567890.") == std::string_view::npos;
}

// The value of a token of digits and points: what the C library's strtod
// gives in the "C" locale, whatever locale the application has set. Reading
// stops at the second point; an empty token or a lone point is 0.
double NumberValue(std::string_view token) {
  double value = 0.0;
  // from_chars never consults the locale. For an empty token or a lone point it fails with
  // invalid_argument and leaves value unchanged, which is why value starts at 0.
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    // Only a huge integer part or a long run of leading fractional zeros gets
    // here: the first overflows, the second underflows.
    const std::string_view integral = token.substr(0, token.find('.'));
    // A 400-digit integer has a non-zero byte in its integral part and becomes HUGE_VAL. "0.000…1"
    // with 400 zeros has the integral part "0", and ".000…1" an empty one, so both become 0.
    const bool large = integral.find_first_not_of('0') != std::string_view::npos;
    value = large ? HUGE_VAL : 0.0;
  }
  return value;
}

// These tests are ASCII-only and ignore the locale, unlike the <cctype> functions; IsAlpha also
// accepts the underscore.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct function_token_t {
  std::string fname;
  std::string argument;
  unsigned int count;
};

// Matches "name(argument,count" at the start of the token, where the name is
// letters and underscores, the argument letters, digits and underscores, and
// the count a decimal number that white space may precede; whatever follows
// the count is ignored. A count that is negative or above kMaxFunctionArgs
// does not match, so the token is then looked up as a name.
std::optional<function_token_t> MatchFunction(std::string_view token) {
  std::size_t i = 0;
  const auto n = token.size();
  while (i < n && IsAlpha(token[i])) ++i;
  // The name must be followed directly by '(', so "sum (x,3)" does not match.
  if (i == 0 || i == n || token[i] != '(') return std::nullopt;
  std::string fname(token.substr(0, i));
  const std::size_t argStart = ++i;
  while (i < n && (IsAlpha(token[i]) || IsDigit(token[i]))) ++i;
  if (i == argStart || i == n || token[i] != ',') return std::nullopt;
  std::string argument(token.substr(argStart, i - argStart));
  ++i;
  while (i < n && IsSpace(token[i])) ++i;
  bool negative = false;
  // A sign is accepted only before the digits; since only a zero count may be negative, "-0" is
  // the one negative form that matches.
  if (i < n && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
  if (i == n || !IsDigit(token[i])) return std::nullopt;
  uint64_t count = 0;
  for (; i < n && IsDigit(token[i]); ++i) {
    // Clamping at kMaxFunctionArgs + 1 keeps a long digit run from overflowing:
    // "sum(x,99999999999999999999)" saturates to 1025 and is refused.
    count = std::min<uint64_t>(count * 10 + static_cast<uint64_t>(token[i] - '0'),
                               uint64_t{kMaxFunctionArgs} + 1);
  }
  if (count > kMaxFunctionArgs || (negative && count != 0)) return std::nullopt;
  return function_token_t{std::move(fname), std::move(argument), static_cast<unsigned int>(count)};
}

// A matching token with any other name, such as "foo(x,3)", yields null, and CreateArg then looks
// the whole token up as a name.
std::unique_ptr<fun_expr_t> MakeFunction(const function_token_t& f) {
  if (f.fname == "sum") return std::make_unique<sum_expr_t>(f.fname, f.argument, f.count);
  if (f.fname == "avr") return std::make_unique<avr_expr_t>(f.fname, f.argument, f.count);
  if (f.fname == "min") return std::make_unique<min_expr_t>(f.fname, f.argument, f.count);
  if (f.fname == "max") return std::make_unique<max_expr_t>(f.fname, f.argument, f.count);
  return nullptr;
}

}  // namespace

std::unique_ptr<bin_expr_t> bin_expr_t::CreateArg(Expr& expr, std::string token) {
  // Testing for a number first means a digits-and-points token is never looked up in the cache.
  if (IsNumberToken(token)) return std::make_unique<const_expr_t>(NumberValue(token));

  if (token.find('(') != std::string::npos) {
    if (const auto f = MatchFunction(token)) {
      if (auto node = MakeFunction(*f)) {
        // The generated names are never looked up: the values passed at
        // evaluation supply them.
        for (const auto& v : node->args) expr.AddVar(v.Symbol());
        // The function's variables go into the family list, so vars() reports x[0] .. x[n-1] to
        // whoever supplies the values.
        return node;
      }
    }
  }

  // Throws when a cache exists and does not know the token. An empty definition, and any name when
  // there is no cache, becomes a variable.
  std::string definition = expr.Lookup(token);
  if (definition.empty()) {
    expr.AddVar(token);
    return std::make_unique<var_expr_t>(std::move(token));
  }
  // A definition that refers back to itself expands until the shared nesting count reaches
  // kMaxExprNesting and the parse throws.
  return expr.ParseNested(std::move(definition));
}

// ---------------------------------------------------------------------------
// Expr

// Counts the ParseExpr calls active in one family of expressions: each open
// parenthesis and each expanded definition adds one, so a cycle of
// definitions ends here too.
class Expr::nesting_guard_t {
 public:
  explicit nesting_guard_t(const Expr& e) : family_(*e.family_) {
    // The check runs before the increment, so at most kMaxExprNesting ParseExpr calls are active
    // in one family.
    if (family_.nesting >= kMaxExprNesting) e.ThrowTooDeep();
    ++family_.nesting;
  }
  // The destructor also runs while an exception unwinds, which returns the family count to its
  // starting value even after a failed parse.
  ~nesting_guard_t() { --family_.nesting; }
  nesting_guard_t(const nesting_guard_t&) = delete;
  nesting_guard_t& operator=(const nesting_guard_t&) = delete;

 private:
  family_t& family_;
};

Expr::Expr(std::string text, std::unique_ptr<const any_cache_t<std::string> > cache)
    : text_(std::move(text)),
      ownedCache_(std::move(cache)),
      cache_(ownedCache_.get()),
      ownedFamily_(std::make_unique<family_t>()),
      family_(ownedFamily_.get()),
      nested_(false) {}

// The nested Expr borrows the parent's cache and family pointers, so it must not outlive the
// parent; ParseNested keeps it local.
Expr::Expr(std::string text, const Expr& parent)
    : text_(std::move(text)), cache_(parent.cache_), family_(parent.family_), nested_(true) {}

Expr::~Expr() = default;

void Expr::init() {
  pos_ = 0;
  depth_ = 0;
  root_.reset();
  // Only a top-level init clears the list, so expanded definitions append to their parent's
  // variables.
  if (!nested_) {
    family_->vars.clear();
    family_->seen.clear();
  }
  auto tree = ParseExpr();
  // A definition must balance: "(a+b" as a definition ends with depth 1 and is refused, although
  // the same text is accepted at the top level.
  if (nested_ && depth_ != 0) throw exception_t("expr '" + text_ + "', bad parenthesis count");
  // root_ is set only after the whole parse succeeds, so a throw leaves it null.
  root_ = std::move(tree);
}

std::unique_ptr<bin_expr_t> Expr::ParseNested(std::string text) {
  Expr sub(std::move(text), *this);
  sub.init();
  return std::move(sub.root_);
}

std::unique_ptr<bin_expr_t> Expr::Join(char op, std::unique_ptr<bin_expr_t> l,
                                       std::unique_ptr<bin_expr_t> r) const {
  std::unique_ptr<bin_expr_t> node;
  switch (op) {
    case '+':
      node = std::make_unique<add_expr_t>(std::move(l), std::move(r));
      break;
    case '-':
      node = std::make_unique<sub_expr_t>(std::move(l), std::move(r));
      break;
    case '*':
      node = std::make_unique<mul_expr_t>(std::move(l), std::move(r));
      break;
    // Join is reached only with '+', '-', '*' or '/', so the default case is '/'.
    default:
      node = std::make_unique<div_expr_t>(std::move(l), std::move(r));
      break;
  }
  // A left-folded chain of n operands has height n, so 257 or more operands, as in "a+a+…", are
  // refused; this keeps Eval and destruction recursion bounded.
  if (node->height() > kMaxExprNesting) ThrowTooDeep();
  return node;
}

void Expr::ThrowTooDeep() const { throw exception_t("expr '" + text_ + "', nesting too deep"); }

std::unique_ptr<bin_expr_t> Expr::ParseExpr() {
  const nesting_guard_t guard(*this);
  // Both levels fold left to right: `sum` is the additive chain so far,
  // `term` the product or quotient being built.
  std::unique_ptr<bin_expr_t> sum;
  char sumOp = 0;
  // Trace of "a+b*c-d": term=a; at '+' sum=a; at '*' term=b*c; at '-' sum=a+b*c; at the end the
  // result is (a+b*c)-d.
  std::unique_ptr<bin_expr_t> term = ParseArg();
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // The ')' ends this level and is consumed; at the top level whatever follows it stays unread.
    if (c == ')') {
      --depth_;
      ++pos_;
      break;
    }
    if (c == '*' || c == '/') {
      ++pos_;
      auto rhs = ParseArg();
      term = Join(c, std::move(term), std::move(rhs));
    } else if (c == '+' || c == '-') {
      ++pos_;
      sum = sum ? Join(sumOp, std::move(sum), std::move(term)) : std::move(term);
      sumOp = c;
      term = ParseArg();
    } else {
      // This is reached after a closed group or a function token followed directly by text, as in
      // "(a)b" or "sum(x,3)y".
      throw exception_t("expr '" + text_ + "', bad operator '" + c + "'");
    }
  }
  return sum ? Join(sumOp, std::move(sum), std::move(term)) : std::move(term);
}

std::unique_ptr<bin_expr_t> Expr::ParseArg() {
  // The matching ')' is consumed by the inner ParseExpr, which also decrements depth_.
  if (pos_ < text_.size() && text_[pos_] == '(') {
    ++depth_;
    ++pos_;
    return ParseExpr();
  }
  const std::size_t start = pos_;
  std::size_t end = pos_;
  bool open = false;
  for (; end < text_.size(); ++end) {
    const char c = text_[end];
    if (c == '*' || c == '+' || c == '-' || c == '/') break;
    if (c == ')') {
      // Part of a function token; otherwise it closes an enclosing level.
      if (open) ++end;
      break;
    }
    if (c == '(') open = true;
  }
  pos_ = end;
  return bin_expr_t::CreateArg(*this, text_.substr(start, end - start));
}

// An entry whose definition is the empty string is treated the same as a plain name.
std::string Expr::Lookup(const std::string& name) const {
  if (cache_ == nullptr) return {};
  std::string definition;
  if (!cache_->Lookup(name, definition)) {
    throw exception_t("expr '" + text_ + "', lookup '" + name + "' failed");
  }
  return definition;
}

void Expr::AddVar(const std::string& name) {
  // The seen set keeps the list free of duplicates and in first-met order: "a+b+a" gives a, b.
  if (family_->seen.insert(name).second) family_->vars.push_back(name);
}

}  // namespace zrpti
