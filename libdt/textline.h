// Cuts one line into tokens: at blanks only, or with double quotes and
// backslash escapes (DOUBLE_QUOTED_COMMANDS_ARGUMENTS, decided once per
// process, default on).
#ifndef STOWAGE_LIBDT_TEXTLINE_H_
#define STOWAGE_LIBDT_TEXTLINE_H_

class TextLine {
 public:
  // Copies `text` up to its first LF or CR; null gives no tokens.
  explicit TextLine(const char* text);
  ~TextLine();
  TextLine(const TextLine&) = delete;
  TextLine& operator=(const TextLine&) = delete;

  // Start again at the first token.
  void reset();
  // The next token in the process's quoting mode; a heap string to be
  // given back with free(), or null when there is none.
  char* getNextToken();
  // 0 the plain rule, 1 the quoted rule; other values give null.
  char* getNextToken(int quoted);
  static void free(char* token);

 private:
  char* plainToken();
  char* quotedToken();

  char* text = nullptr;
  int pos = 0;
  int length = 0;
};

#endif  // STOWAGE_LIBDT_TEXTLINE_H_
