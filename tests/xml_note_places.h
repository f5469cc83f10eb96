// vandrel tests: the words by which a note of --xml names where a character stood that no
// reference can stand for.
#pragma once

inline constexpr const char* InElementName = "в имени элемента";
inline constexpr const char* InAttributeName = "в имени атрибута";
inline constexpr const char* InComment = "в комментарии";
inline constexpr const char* InInstruction = "в инструкции обработки";
inline constexpr const char* InDoctype = "в объявлении типа документа";
inline constexpr const char* InLiteral = "в системном или публичном идентификаторе";
inline constexpr const char* InReference = "в имени ссылки на сущность";
