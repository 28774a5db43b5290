// The formula engine: parses an event or metric formula into a tree of nodes
// and evaluates the tree over named values.
//
// Names are resolved while parsing through a cache supplied by the owner of
// the text: a name defined by a formula is expanded in place, a plain name
// becomes a variable, an unknown name fails the parse. Every failure is an
// `exception_t`; nothing is logged here.
//
// Thread safety: the engine keeps no state between calls and takes no lock.
// Parsing touches only the `Expr` being built; a finished tree is never
// modified, so several threads may evaluate it at once, each with its own
// values.
//
// Grammar as parsed (lenient on purpose, the catalogue relies on it):
//
//   expr    := term { ('+' | '-') term } [')']     folded left to right
//   term    := operand { ('*' | '/') operand }     folded left to right
//   operand := '(' expr | token
//   token   := bytes up to '*', '+', '-', '/' or the end; a ')' ends it
//              unless the token already holds a '(' (then the ')' is part
//              of it: "sum(x,3)"); a token may be empty
//
// There is no white space handling and no unary operator: an empty token is
// the constant 0, so "-3" is 0 - 3. A ')' closes the innermost open level; at
// the top level nothing checks that the parentheses balance or that the whole
// text was read, inside an expanded definition the count must come out even.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace zrpti {

// Deepest nesting the parser accepts: open parentheses plus expanded
// definitions, and the height of the tree it builds. Parsing, evaluation and
// destruction recurse along the tree, so this bounds their stack use whatever
// the text. Catalogue formulas stay below 16.
inline constexpr unsigned int kMaxExprNesting = 256;

// Largest argument count of a function token ("sum(x,3)"): each argument is a
// node of its own, so the count bounds the memory one token can ask for.
inline constexpr unsigned int kMaxFunctionArgs = 1024;

class exception_t : public std::exception {
 public:
  explicit exception_t(std::string message);
  ~exception_t() override;
  const char* what() const noexcept override;

 private:
  std::string message_;
};

class div_zero_exception_t : public exception_t {
 public:
  using exception_t::exception_t;
};

// Resolves a name to a value of type T. Lookup returns false when the name is
// unknown.
template <typename T>
class any_cache_t {
 public:
  virtual ~any_cache_t() = default;
  virtual bool Lookup(const std::string& name, T& value) const = 0;
};

// Evaluation values: a name -> value table, not owned.
class Args final : public any_cache_t<double> {
 public:
  explicit Args(const std::map<std::string, unsigned long>* values) : values_(values) {}
  bool Lookup(const std::string& name, double& value) const override;

 private:
  const std::map<std::string, unsigned long>* values_;
};

class Expr;

// A node of a parsed formula. Operator nodes own both children; constant,
// variable and function nodes have none.
class bin_expr_t {
 public:
  virtual ~bin_expr_t();
  bin_expr_t(const bin_expr_t&) = delete;
  bin_expr_t& operator=(const bin_expr_t&) = delete;

  virtual double Eval(const any_cache_t<double>& values) const = 0;
  virtual std::string Symbol() const = 0;

  // The node for one operand token of `expr`; throws exception_t when the
  // token is a name the expression's cache does not know.
  static std::unique_ptr<bin_expr_t> CreateArg(Expr& expr, std::string token);

  // Levels of nodes from this one down to its deepest leaf.
  unsigned int height() const { return height_; }

  std::unique_ptr<bin_expr_t> lhs;
  std::unique_ptr<bin_expr_t> rhs;

 protected:
  bin_expr_t() = default;
  bin_expr_t(std::unique_ptr<bin_expr_t> left, std::unique_ptr<bin_expr_t> right);
  bin_expr_t(bin_expr_t&&) noexcept = default;

 private:
  unsigned int height_ = 1;
};

class add_expr_t final : public bin_expr_t {
 public:
  add_expr_t(std::unique_ptr<bin_expr_t> l, std::unique_ptr<bin_expr_t> r)
      : bin_expr_t(std::move(l), std::move(r)) {}
  double Eval(const any_cache_t<double>& values) const override;
  std::string Symbol() const override;
};

class sub_expr_t final : public bin_expr_t {
 public:
  sub_expr_t(std::unique_ptr<bin_expr_t> l, std::unique_ptr<bin_expr_t> r)
      : bin_expr_t(std::move(l), std::move(r)) {}
  double Eval(const any_cache_t<double>& values) const override;
  std::string Symbol() const override;
};

class mul_expr_t final : public bin_expr_t {
 public:
  mul_expr_t(std::unique_ptr<bin_expr_t> l, std::unique_ptr<bin_expr_t> r)
      : bin_expr_t(std::move(l), std::move(r)) {}
  double Eval(const any_cache_t<double>& values) const override;
  std::string Symbol() const override;
};

// Evaluates the divisor first and throws div_zero_exception_t, without
// evaluating the dividend, when it is zero.
class div_expr_t final : public bin_expr_t {
 public:
  div_expr_t(std::unique_ptr<bin_expr_t> l, std::unique_ptr<bin_expr_t> r)
      : bin_expr_t(std::move(l), std::move(r)) {}
  double Eval(const any_cache_t<double>& values) const override;
  std::string Symbol() const override;
};

class const_expr_t final : public bin_expr_t {
 public:
  explicit const_expr_t(double v) : value(v) {}
  double Eval(const any_cache_t<double>& values) const override;
  std::string Symbol() const override;  // six significant digits

  double value;
};

class var_expr_t final : public bin_expr_t {
 public:
  explicit var_expr_t(std::string n) : name(std::move(n)) {}
  var_expr_t(var_expr_t&&) noexcept = default;
  double Eval(const any_cache_t<double>& values) const override;
  std::string Symbol() const override;

  std::string name;
};

// A function over the variables argument[0] .. argument[count - 1].
class fun_expr_t : public bin_expr_t {
 public:
  fun_expr_t(std::string functionName, const std::string& argument, unsigned int count);
  std::string Symbol() const override;  // gives back "name(argument,count)"

  std::string fname;
  std::vector<var_expr_t> args;
};

class sum_expr_t final : public fun_expr_t {
 public:
  using fun_expr_t::fun_expr_t;
  double Eval(const any_cache_t<double>& values) const override;
};

class avr_expr_t final : public fun_expr_t {
 public:
  using fun_expr_t::fun_expr_t;
  double Eval(const any_cache_t<double>& values) const override;  // NaN without arguments
};

class min_expr_t final : public fun_expr_t {
 public:
  using fun_expr_t::fun_expr_t;
  double Eval(const any_cache_t<double>& values) const override;  // 2^64 without arguments
};

class max_expr_t final : public fun_expr_t {
 public:
  using fun_expr_t::fun_expr_t;
  double Eval(const any_cache_t<double>& values) const override;  // 0 without arguments
};

// One formula text and its parse.
//
// A top-level Expr owns its cache, its variable list and its tree. Expanding a
// name defined by a formula parses that formula as a nested Expr sharing the
// cache and the variable list; the nested tree becomes an operand of the
// caller's tree.
class Expr {
 public:
  // `cache` resolves names; without one every name is a variable.
  Expr(std::string text, std::unique_ptr<const any_cache_t<std::string> > cache);
  ~Expr();
  Expr(const Expr&) = delete;
  Expr& operator=(const Expr&) = delete;

  // Parses the text from the start; on success root() holds the tree. Throws
  // exception_t, leaving root() null.
  void init();

  // Parse from the current position on; both advance it.
  std::unique_ptr<bin_expr_t> ParseExpr();
  std::unique_ptr<bin_expr_t> ParseArg();

  // The definition of `name`: empty for a plain name, a formula otherwise.
  // Throws exception_t when the cache does not know the name.
  std::string Lookup(const std::string& name) const;

  // Appends `name` to the variable list unless it is already there.
  void AddVar(const std::string& name);

  const std::string& text() const { return text_; }
  const bin_expr_t* root() const { return root_.get(); }
  // The variables met while parsing, expanded definitions included, in the
  // order they were first met.
  const std::vector<std::string>& vars() const { return family_->vars; }
  // Parentheses opened minus closed; wraps below zero at the top level.
  unsigned int depth() const { return depth_; }
  bool nested() const { return nested_; }

 private:
  friend class bin_expr_t;

  // What a top-level Expr shares with the nested ones it expands.
  struct family_t {
    std::vector<std::string> vars;
    std::unordered_set<std::string> seen;  // the names in `vars`
    unsigned int nesting = 0;              // ParseExpr calls active
  };
  class nesting_guard_t;

  Expr(std::string text, const Expr& parent);
  std::unique_ptr<bin_expr_t> ParseNested(std::string text);
  std::unique_ptr<bin_expr_t> Join(char op, std::unique_ptr<bin_expr_t> l,
                                   std::unique_ptr<bin_expr_t> r) const;
  [[noreturn]] void ThrowTooDeep() const;

  std::string text_;
  std::size_t pos_ = 0;
  unsigned int depth_ = 0;
  std::unique_ptr<bin_expr_t> root_;
  std::unique_ptr<const any_cache_t<std::string> > ownedCache_;
  const any_cache_t<std::string>* cache_;
  std::unique_ptr<family_t> ownedFamily_;
  family_t* family_;
  bool nested_;
};

}  // namespace zrpti
