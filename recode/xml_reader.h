// vandrel: where each character of an XML document stands, read as the bytes stream past.
//
// No parser: it builds nothing and checks nothing, it only follows the lexical structure
// far enough to tell whether a character reference can stand where a character does. Its
// state goes on across lines, pieces and blocks; on input that is not well formed it goes
// on as well as it can. Only ASCII bytes change where it is, so a run of bytes between two
// of them stands in one place.
#pragma once

#include <cstddef>
#include <cstdint>

// Where a character stands.
enum TXmlPlace : uint8_t {
  xpText,         // character data: references can stand
  xpValue,        // attribute value, entity value, attribute-list default
  xpCdata,        // a CDATA section: closed and reopened around a reference
  xpElementName,  // the rest: no reference can stand there
  xpAttributeName,
  xpComment,
  xpInstruction,
  xpDeclaration,
  xpDoctype,
  xpLiteral,    // system or public literal
  xpReference,  // the name of an entity reference in text or a value
};

// True where a character reference reads as the character.
inline bool ReferenceStands(TXmlPlace place) {
  return place == xpText || place == xpValue;
}

class TXmlReader {
 public:
  // Where the next character stands.
  TXmlPlace Place() const;
  // How many of the count bytes go past without changing where the reader is; the byte
  // after them is an ASCII byte that may. A token that a byte above 0x7F breaks is settled.
  size_t Ordinary(const unsigned char* bytes, size_t count);
  // Reads one ASCII byte.
  void Step(unsigned char byte);
  // Reads count bytes.
  void Scan(const unsigned char* bytes, size_t count);

 private:
  enum TState : uint8_t {
    rsText,
    rsOpen,    // after '<'
    rsBang,    // after "<!", a keyword being read
    rsTarget,  // after "<?", its target being read
    rsInstruction,
    rsElementName,
    rsEndName,
    rsTag,  // between the attributes of a tag
    rsAttributeName,
    rsValue,
    rsComment,
    rsCdata,
    rsDoctype,
    rsDoctypeLiteral,
    rsSubset,
    rsMarkup,  // a declaration of the internal subset
    rsMarkupLiteral,
  };
  enum TMarkup : uint8_t { mkOther, mkEntity, mkAttributes };

  bool Pending() const;
  void Settle();  // a byte above 0x7F follows
  void Close();   // a comment or instruction ends
  // Takes a byte of a section that two marks and a '>' close ("-->", "]]>").
  void TakeClosing(unsigned char byte, unsigned char mark);
  void Keyword(unsigned char byte);
  void EndWord();  // a word of a markup declaration ends
  // Scan, a change at a time.
  void ScanByStep(const unsigned char* bytes, size_t count);
  size_t ScanElements(const unsigned char* bytes, size_t i, size_t count);
  // After the bytes from..to were read: whether they end within a reference's name.
  void FindReference(const unsigned char* bytes, size_t from, size_t to);

  TState state_ = rsText;
  TMarkup markup_ = mkOther;
  bool inSubset_ = false;
  bool declaration_ = false;  // the instruction is the XML declaration
  bool external_ = false;     // SYSTEM or PUBLIC seen in the markup declaration
  bool reference_ = false;    // within the name of an entity reference, after its '&'
  unsigned char quote_ = 0;
  uint8_t run_ = 0;  // closing bytes seen: '-', ']' or '?'
  uint8_t wordSize_ = 0;
  char word_[8] = {};
};
