// vandrel: fuzzes what --xml promises, as libxml2 reads input and output.
//
// The first byte picks the way through the buffers (tests/conversion_ways.h), the second the
// step set; the rest choose a well-formed document from a small grammar: a byte-order mark, a
// declaration, comments, instructions and a document type with an internal subset (entities,
// parameter entities, attribute lists, element declarations, notations, comments,
// instructions), then elements with attributes in either quote, text, CDATA, comments,
// instructions and references. Characters that Windows-1251 lacks, characters it has, CR LFs
// (and, once the program reads them, lone CRs and declarations over lines) go into each place.
// The generator knows where it put each: where no reference can stand, the run must end with
// status 2 and its note name the first one's place and line, and count them all; elsewhere
// with status 0. Then libxml2 must read the output as the input (its canonical form with
// comments, and the internal subset, which that form leaves out) after status 0, and
// differently after 2. The run must be the model's too (tests/reference_model.h).
#include <libxml/c14n.h>
#include <libxml/entities.h>
#include <libxml/hash.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tests/conversion_ways.h"
#include "tests/reference_model.h"
#include "tests/tested_steps.h"
#include "tests/xml_note_places.h"

namespace {

// Characters without a form in Windows-1251, precomposed (decomposed letters are composed,
// which a parser reads as another text); the first ones may stand in names.
const char* const Formless[] = {"Ұ", "Қ", "Ø", "中", "😀", "é", "ß", "₽", "✓", "Ω"};
constexpr size_t FormlessNameChars = 7;
// Characters with a form: letters first, which may stand in names.
const char* const WithForm[] = {"а", "Я", "ё", "Ё", "€", "№", "«", "—"};
constexpr size_t WithFormNameChars = 4;
// No 'x': no name begins with "xml".
const char Letters[] = "abcdefghkmnrsz";

// How many characters without a form text holds.
int FormlessIn(const std::string& text) {
  int count = 0;
  for (const char* formless : Formless)
    for (size_t at = text.find(formless); at != std::string::npos; at = text.find(formless, at + 1))
      ++count;
  return count;
}

// The choices, from the fuzzer's bytes; once they run out, each choice is its first option,
// and every "more" is no.
class TChoices {
 public:
  TChoices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  unsigned Below(unsigned n) { return at_ < size_ ? data_[at_++] % n : 0; }
  bool More(unsigned odds = 2) { return Below(odds + 1) != 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A document as it is made, with what it promises of the run.
class TDocument {
 public:
  explicit TDocument(TChoices& choices) : choices_(choices) {}

  void Make();
  const std::string& Text() const { return text_; }
  const char* LossPlace() const { return lossPlace_; }
  int LossLine() const { return lossLine_; }
  int Losses() const { return losses_; }

 private:
  void Put(std::string_view bytes) {
    for (const char byte : bytes) {
      // XML's lines: a CR ends one, and an LF that no CR comes before.
      if (byte == '\r' || (byte == '\n' && !afterCr_)) ++line_;
      afterCr_ = byte == '\r';
    }
    text_ += bytes;
  }
  char Last() const { return text_.empty() ? '\0' : text_.back(); }
  // A name put before, again: what it lost before, it loses again.
  void PutAgain(const std::string& name) {
    losses_ += FormlessIn(name);
    Put(name);
  }
  // A character without a form; lossPlace is where no reference can stand for it.
  void PutFormless(const char* lossPlace, bool inName = false) {
    if (lossPlace != nullptr && !lossy_) {
      Put(WithForm[choices_.Below(inName ? WithFormNameChars : std::size(WithForm))]);
      return;
    }
    if (lossPlace != nullptr && lossPlace_ == nullptr) {
      lossPlace_ = lossPlace;
      lossLine_ = line_;
    }
    if (lossPlace != nullptr) ++losses_;
    Put(Formless[choices_.Below(inName ? FormlessNameChars : std::size(Formless))]);
  }
  void PutLineEnd() {
    static const char* const Ends[] = {"\n", "\r\n", "\r"};
    Put(Ends[choices_.Below(std::size(Ends))]);
  }
  // White space between the words of markup.
  void PutBlank(bool lineEnds = true) {
    do {
      const unsigned kind = choices_.Below(lineEnds ? 3 : 2);
      if (kind == 2) {
        PutLineEnd();
      } else {
        Put(kind == 0 ? " " : "\t");
      }
    } while (choices_.More(4) && choices_.More(1));
  }
  // A name: each character a letter, a letter with a form, or one without (at lossPlace).
  std::string PutName(const char* lossPlace, std::string_view suffix = "");
  // Characters of text, a value, a comment or the like, of which 'special' gives the rest.
  template <typename TSpecial>
  void PutRun(const char* lossPlace, bool lineEnds, TSpecial special);
  void PutLiteral(const char* lossPlace);  // a system literal
  void PutComment(const char* lossPlace);
  void PutInstruction();
  void PutCdata();
  void PutValue(bool entityValue);
  void PutDeclaration();
  void PutSubset();
  void PutElement(std::string name, int depth);
  void PutMisc();

  TChoices& choices_;
  // Whether characters without a form go where no reference can stand: in half the
  // documents, so that as many end with status 0.
  bool lossy_ = false;
  std::string text_;
  int line_ = 1;
  bool afterCr_ = false;
  const char* lossPlace_ = nullptr;
  int lossLine_ = 0;
  int losses_ = 0;                     // characters without a form where no reference can stand
  std::vector<std::string> entities_;  // internal general entities, for references
  int names_ = 0;                      // a number for each name that must be unique
};

std::string TDocument::PutName(const char* lossPlace, std::string_view suffix) {
  const size_t start = text_.size();
  do {
    switch (choices_.Below(3)) {
      case 0:
        Put(std::string(1, Letters[choices_.Below(sizeof Letters - 1)]));
        break;
      case 1:
        Put(WithForm[choices_.Below(WithFormNameChars)]);
        break;
      default:
        PutFormless(lossPlace, true);
    }
  } while (choices_.More(1) && text_.size() - start < 24);
  Put(suffix);
  return text_.substr(start);
}

template <typename TSpecial>
void TDocument::PutRun(const char* lossPlace, bool lineEnds, TSpecial special) {
  while (choices_.More(3) && text_.size() < 6000) {
    switch (choices_.Below(6)) {
      case 0:
        Put(std::string(1, Letters[choices_.Below(sizeof Letters - 1)]));
        break;
      case 1:
        Put(WithForm[choices_.Below(std::size(WithForm))]);
        break;
      case 2:
        PutFormless(lossPlace);
        break;
      case 3:
        if (lineEnds) PutLineEnd();
        break;
      case 4:
        Put(" ");
        break;
      default:
        special(choices_.Below(8));
    }
  }
}

void TDocument::PutLiteral(const char* lossPlace) {
  const char quote = choices_.Below(2) == 0 ? '"' : '\'';
  Put(std::string(1, quote));
  PutRun(lossPlace, true, [&](unsigned kind) {
    if (kind < 3) Put(std::string(1, "/.%"[kind]));
    if (kind == 3) Put(quote == '"' ? "'" : "\"");
    if (kind == 4) Put("[]>");
  });
  Put(std::string(1, quote));
}

void TDocument::PutComment(const char* lossPlace) {
  Put("<!--");
  PutRun(lossPlace, true, [&](unsigned kind) {
    if (kind < 2 && Last() != '-') Put("-");  // never "--"
    if (kind == 2) Put(">");
    if (kind == 3) Put("'\"[]");
  });
  if (Last() == '-') Put(" ");
  Put("-->");
}

void TDocument::PutInstruction() {
  Put("<?");
  PutName(InInstruction);
  if (choices_.More(3)) {
    PutBlank();
    PutRun(InInstruction, true, [&](unsigned kind) {
      if (kind < 2) Put("?");
      if (kind == 2 && Last() != '?') Put(">");  // never "?>"
      if (kind == 3) Put("<!--&");
      if (kind == 4) Put("'\"]");
    });
  }
  Put("?>");
}

void TDocument::PutCdata() {
  Put("<![CDATA[");
  PutRun(nullptr, true, [&](unsigned kind) {
    const bool afterBrackets = text_.size() >= 2 && text_.compare(text_.size() - 2, 2, "]]") == 0;
    if (kind < 3) Put("]");
    if (kind == 3 && !afterBrackets) Put(">");  // never "]]>"
    if (kind == 4) Put("<&'\"");
  });
  Put("]]>");
}

// An attribute value, or with entityValue an entity value or a default: no '<', and in an
// entity value no '&' but character references, and no '%'.
void TDocument::PutValue(bool entityValue) {
  const char quote = choices_.Below(2) == 0 ? '"' : '\'';
  Put(std::string(1, quote));
  PutRun(nullptr, true, [&](unsigned kind) {
    if (kind == 0) Put(quote == '"' ? "'" : "\"");
    if (kind == 1) Put(">");
    if (kind == 2) Put("\t");
    if (kind == 3) Put("&#8381;");
    if (kind == 4) Put("&#x41;");
    if (kind == 5 && !entityValue) Put("&lt;");
    if (kind == 7) Put("]");
    if (kind == 6 && !entityValue && !entities_.empty())
      Put("&" + entities_[choices_.Below(entities_.size())] + ";");
  });
  Put(std::string(1, quote));
}

void TDocument::PutDeclaration() {
  // Over lines or in a line, of blanks and tabs.
  const bool lines = choices_.Below(2) == 0;
  const auto pseudoAttribute = [&](const char* name, const char* value) {
    PutBlank(lines);
    Put(name);
    if (choices_.More(4)) PutBlank(lines);
    Put("=");
    if (choices_.More(4)) PutBlank(lines);
    const char* quote = choices_.Below(2) == 0 ? "\"" : "'";
    Put(quote);
    Put(value);
    Put(quote);
  };
  Put("<?xml");
  pseudoAttribute("version", "1.0");
  if (choices_.Below(4) != 0) pseudoAttribute("encoding", choices_.Below(2) ? "utf-8" : "UTF-8");
  if (choices_.Below(3) == 0) pseudoAttribute("standalone", choices_.Below(2) ? "yes" : "no");
  if (choices_.More(4)) PutBlank(lines);
  Put("?>");
}

void TDocument::PutSubset() {
  while (choices_.More(5) && text_.size() < 6000) {
    if (choices_.More(1)) PutBlank();
    const std::string number = std::to_string(++names_);
    switch (choices_.Below(8)) {
      case 0: {
        Put("<!ENTITY");
        PutBlank();
        const std::string name = PutName(InDoctype, number);
        PutBlank();
        PutValue(true);
        // A name lost in a reference is no reference: only those that keep their names.
        if (FormlessIn(name) == 0) entities_.push_back(name);
        break;
      }
      case 1:
        Put("<!ENTITY");
        PutBlank();
        Put("%");
        PutBlank();
        PutName(InDoctype, number);
        PutBlank();
        PutValue(true);
        break;
      case 2:
        Put("<!ENTITY");
        PutBlank();
        PutName(InDoctype, number);
        PutBlank();
        Put("SYSTEM");
        PutBlank();
        PutLiteral(InLiteral);
        if (choices_.Below(3) == 0) {
          PutBlank();
          Put("NDATA");
          PutBlank();
          PutName(InDoctype);
        }
        break;
      case 3:
        Put("<!ATTLIST");
        PutBlank();
        PutName(InDoctype);
        do {
          PutBlank();
          PutName(InDoctype, number + "_" + std::to_string(++names_));
          PutBlank();
          if (choices_.Below(3) == 0) {
            // An enumeration: name tokens, which begin as names here.
            Put("(");
            PutName(InDoctype, "_" + std::to_string(++names_));
            while (choices_.More(1)) {
              Put("|");
              PutName(InDoctype, "_" + std::to_string(++names_));
            }
            Put(")");
          } else {
            Put("CDATA");
          }
          PutBlank();
          if (choices_.Below(3) == 0) {
            Put("#FIXED");
            PutBlank();
          }
          PutValue(true);
        } while (choices_.More(1));
        break;
      case 4:
        Put("<!ELEMENT");
        PutBlank();
        PutName(InDoctype, number);
        PutBlank();
        Put("ANY");
        break;
      case 5:
        Put("<!NOTATION");
        PutBlank();
        PutName(InDoctype, number);
        PutBlank();
        Put("SYSTEM");
        PutBlank();
        PutLiteral(InLiteral);
        break;
      case 6:
        PutComment(InComment);
        continue;
      default:
        PutInstruction();
        continue;
    }
    if (choices_.More(3)) PutBlank();
    Put(">");
  }
  if (choices_.More(1)) PutBlank();
}

// An element named name, or with a name of its own where name is empty.
void TDocument::PutElement(std::string name, int depth) {
  Put("<");
  if (name.empty()) {
    name = PutName(InElementName);
  } else {
    PutAgain(name);
  }
  int attributes = 0;
  while (choices_.More(2) && attributes < 8) {
    PutBlank();
    PutName(InAttributeName, "_" + std::to_string(++attributes));
    if (choices_.More(4)) PutBlank();
    Put("=");
    if (choices_.More(4)) PutBlank();
    PutValue(false);
  }
  if (choices_.More(4)) PutBlank();
  // The root has content while there are choices left to make it.
  if (depth > 0 ? !choices_.More(3) : !choices_.More(30)) {
    Put("/>");
    return;
  }
  Put(">");
  while (choices_.More(depth == 0 ? 12 : 4) && text_.size() < 6000) {
    switch (choices_.Below(6)) {
      case 0:
        if (depth < 4) PutElement("", depth + 1);
        break;
      case 1:
        PutCdata();
        break;
      case 2:
        PutComment(InComment);
        break;
      case 3:
        PutInstruction();
        break;
      case 4:
        if (!entities_.empty()) Put("&" + entities_[choices_.Below(entities_.size())] + ";");
        break;
      default:
        PutRun(nullptr, true, [&](unsigned kind) {
          const bool afterBrackets =
              text_.size() >= 2 && text_.compare(text_.size() - 2, 2, "]]") == 0;
          if (kind == 0 && !afterBrackets) Put(">");  // never "]]>"
          if (kind == 1) Put("&lt;&amp;&#8381;&#x20BD;");
          if (kind == 2) Put("'\"");
          if (kind == 3) Put("-->?>");
          if (kind == 4) Put("]");
        });
    }
  }
  Put("</");
  PutAgain(name);
  if (choices_.More(4)) PutBlank();
  Put(">");
}

void TDocument::PutMisc() {
  while (choices_.More(2)) {
    switch (choices_.Below(3)) {
      case 0:
        PutComment(InComment);
        break;
      case 1:
        PutInstruction();
        break;
      default:
        PutBlank();
    }
  }
}

void TDocument::Make() {
  lossy_ = choices_.Below(2) == 1;
  if (choices_.Below(4) == 1) Put("\xEF\xBB\xBF");
  if (choices_.Below(3) != 0) PutDeclaration();
  PutMisc();
  std::string root;
  if (choices_.More(1)) {
    Put("<!DOCTYPE");
    PutBlank();
    root = PutName(InDoctype);
    switch (choices_.Below(3)) {
      case 1:
        PutBlank();
        Put("SYSTEM");
        PutBlank();
        PutLiteral(InLiteral);
        break;
      case 2:
        PutBlank();
        Put("PUBLIC");
        PutBlank();
        Put(choices_.Below(2) ? "\"-//vandrel//fuzz\"" : "'-//v//x y'");
        PutBlank();
        PutLiteral(InLiteral);
        break;
    }
    if (choices_.More(2)) {
      if (choices_.More(1)) PutBlank();
      Put("[");
      PutSubset();
      Put("]");
    }
    if (choices_.More(3)) PutBlank();
    Put(">");
    PutMisc();
  }
  // The root: the document type's name, where it has one.
  PutElement(root, 0);
  PutMisc();
}

// What libxml2 reads of a document: whether it is well formed, the encoding it declares, the
// canonical form with comments, and the internal subset.
struct TReading {
  bool wellFormed = false;
  std::string encoding;
  std::string canonical;
  std::string subset;
};

std::string Shown(const xmlChar* text) {
  return text == nullptr ? "(none)" : reinterpret_cast<const char*>(text);
}

void AddNotation(void* payload, void* data, const xmlChar*) {
  const auto* notation = static_cast<const xmlNotation*>(payload);
  static_cast<std::vector<std::string>*>(data)->push_back("notation " + Shown(notation->name) +
                                                          " " + Shown(notation->PublicID) + " " +
                                                          Shown(notation->SystemID) + "\n");
}

std::string SubsetOf(const xmlDoc* doc) {
  const xmlDtd* dtd = doc->intSubset;
  if (dtd == nullptr) return "";
  std::string subset = "doctype " + Shown(dtd->name) + " " + Shown(dtd->ExternalID) + " " +
                       Shown(dtd->SystemID) + "\n";
  for (const xmlNode* node = dtd->children; node != nullptr; node = node->next) {
    switch (node->type) {
      case XML_ENTITY_DECL: {
        const auto* entity = reinterpret_cast<const xmlEntity*>(node);
        subset += "entity " + std::to_string(entity->etype) + " " + Shown(entity->name) + " " +
                  Shown(entity->ExternalID) + " " + Shown(entity->SystemID) + " [" +
                  Shown(entity->content) + "]\n";
        break;
      }
      case XML_ATTRIBUTE_DECL: {
        const auto* attribute = reinterpret_cast<const xmlAttribute*>(node);
        subset += "attribute " + Shown(attribute->elem) + " " + Shown(attribute->name) + " " +
                  std::to_string(attribute->def) + " [" + Shown(attribute->defaultValue) + "]";
        for (const xmlEnumeration* token = attribute->tree; token != nullptr; token = token->next)
          subset += " " + Shown(token->name);
        subset += "\n";
        break;
      }
      case XML_ELEMENT_DECL:
        subset += "element " + Shown(node->name) + "\n";
        break;
      case XML_COMMENT_NODE:
        subset += "comment [" + Shown(node->content) + "]\n";
        break;
      case XML_PI_NODE:
        subset += "instruction " + Shown(node->name) + " [" + Shown(node->content) + "]\n";
        break;
      default:
        break;
    }
  }
  std::vector<std::string> notations;
  if (dtd->notations != nullptr)
    xmlHashScan(static_cast<xmlHashTablePtr>(dtd->notations), AddNotation, &notations);
  std::sort(notations.begin(), notations.end());
  for (const std::string& notation : notations) subset += notation;
  return subset;
}

TReading Read(const std::string& bytes) {
  TReading reading;
  // Entities substituted, nothing loaded, nothing said.
  xmlDoc* doc =
      xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "document.xml", nullptr,
                    XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return reading;
  reading.wellFormed = true;
  reading.encoding = Shown(doc->encoding);
  xmlChar* canonical = nullptr;
  const int size = xmlC14NDocDumpMemory(doc, nullptr, XML_C14N_1_0, nullptr, 1, &canonical);
  if (size >= 0 && canonical != nullptr)
    reading.canonical.assign(reinterpret_cast<const char*>(canonical), size);
  else
    reading.wellFormed = false;  // a tree that has no canonical form
  xmlFree(canonical);
  reading.subset = SubsetOf(doc);
  xmlFreeDoc(doc);
  return reading;
}

xmlParserInput* LoadNothing(const char*, const char*, xmlParserCtxt*) {
  return nullptr;
}

void SayNothing(void*, const char*, ...) {}

[[noreturn]] void Fail(const char* what, const std::string& document, const TWayRun& run) {
  std::fprintf(stderr, "%s\ndocument (%zu bytes):\n%s\noutput (%zu bytes):\n%s\nstatus %u\n%s\n",
               what, document.size(), document.c_str(), run.output.size(), run.output.c_str(),
               run.status, run.standardError.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xmlInitParser();
  xmlSetExternalEntityLoader(LoadNothing);
  xmlSetGenericErrorFunc(nullptr, SayNothing);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const TWay& way = Ways[data[0] % Ways.size()];
  UseTestedSteps(data[1] % TestedStepCount);
  TChoices choices(data + 2, size - 2);
  TDocument document(choices);
  document.Make();
  const std::string& text = document.Text();

  const TWayRun run = RunWay(text, true, way);
  // These documents hold XML's structure as random bytes seldom do: the model is held to it.
  const model::TRun modelled = model::Convert(text, true);
  if (run.output != modelled.output || run.status != modelled.status ||
      run.standardError != modelled.standardError)
    Fail("the run is not the model's", text, run);
  const TReading input = Read(text);
  if (!input.wellFormed) Fail("the generator made a document that is not well formed", text, run);
  const TReading output = Read(run.output);

  const uint32_t expected = document.LossPlace() == nullptr ? 0 : 2;
  if (!run.made || run.status != expected) Fail("the status is not the one expected", text, run);
  if (expected == 0) {
    if (!run.standardError.empty()) Fail("status 0, and a note", text, run);
    if (!output.wellFormed || output.encoding != "windows-1251")
      Fail("status 0, and the output is no document in windows-1251", text, run);
    if (output.canonical != input.canonical || output.subset != input.subset)
      Fail("status 0, and a parser reads another document", text, run);
    return 0;
  }
  if (output.wellFormed && output.canonical == input.canonical && output.subset == input.subset)
    Fail("status 2, and a parser reads the same document", text, run);
  const std::string named =
      std::string(document.LossPlace()) + " в строке " + std::to_string(document.LossLine());
  const size_t at = run.standardError.find(named);
  if (at == std::string::npos ||
      (at + named.size() < run.standardError.size() &&
       std::isdigit(static_cast<unsigned char>(run.standardError[at + named.size()]))))
    Fail("the note does not name the first character's place and line", text, run);
  // The count, just before the word "символ", or none for one.
  const size_t word = run.standardError.find(" символ");
  if (word == std::string::npos) Fail("the note tells no count", text, run);
  size_t digits = word;
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(run.standardError[digits - 1])))
    --digits;
  const int told = digits == word ? 1 : std::stoi(run.standardError.substr(digits, word - digits));
  if (told != document.Losses()) Fail("the note tells another count", text, run);
  return 0;
}
