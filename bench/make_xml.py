#!/usr/bin/env python3
# vandrel: writes seeded, realistic Russian business XML in UTF-8 for the benchmark.
"""Usage: make_xml.py OUTPUT SIZE_MIB [--one-line | --short-cyrillic] [--unmapped-every N]
                   [--seed N]

The file starts with a byte-order mark and a declaration naming UTF-8. Lines are 40 to
400 bytes with LF ends; with --one-line every element follows the last on one line, as
machine-made XML often is; with --short-cyrillic the lines are Russian text of about 41
bytes each, where the cost of each line weighs most. With --unmapped-every N, every Nth
line of elements also holds characters that Windows-1251 lacks (₽, ✓, CJK, an emoji
outside the BMP), in text and attribute values, where --xml writes them as references.
The same seed always gives the same bytes."""

import argparse
import random

ORGS = ["ООО «Ромашка»", "АО «Северсталь-Транс»", "ИП Кузнецов А. В.", "ПАО «Газпром нефть»",
        "ООО «Торговый дом „Восток“»", "ЗАО «СтройИнвест»", "ООО «Альфа-Логистик»",
        "МУП «Водоканал»", "ООО «Rusagro Trade»", "АО «Ural Steel»"]
CITIES = ["Москва", "Санкт-Петербург", "Екатеринбург", "Новосибирск", "Казань",
          "Нижний Новгород", "Самара", "Ростов-на-Дону", "Уфа", "Красноярск"]
STREETS = ["ул. Ленина", "пр-т Мира", "ул. Садовая", "наб. Фонтанки", "ул. Тверская",
           "пер. Кривоколенный", "ш. Энтузиастов", "ул. Гагарина"]
GOODS = ["Бумага офисная А4, 500 л.", "Картридж HP CF283A", "Услуги по доставке груза",
         "Цемент М500 Д0, мешок 50 кг", "Консультационные услуги — I квартал",
         "Труба стальная 57×3,5 мм", "Ноутбук Lenovo ThinkPad E14", "Аренда помещения № 12",
         "Молоко пастеризованное 3,2%", "Программное обеспечение «1С:Бухгалтерия 8»"]
UNITS = ["шт", "кг", "м", "усл. ед.", "упак", "т"]
PEOPLE = ["Иванов Иван Иванович", "Петрова Мария Сергеевна", "Сидоров П. Н.",
          "Смирнова Ольга Викторовна", "Фёдоров Алексей Юрьевич", "Ёлкина Анна Петровна"]
NOTES = ["Оплата по счёту № {n} от {d}, в т. ч. НДС 20 %",
         "Поставка согласно договору № {n}/ДП от {d} — без замечаний",
         "Возврат товара ненадлежащего качества (акт № {n})",
         "Payment for invoice {n} dated {d}; reference «{n}-RU»",
         "Аванс за услуги связи за период с 01.01 по 31.03"]


def date(rng):
    return f"{rng.randint(1, 28):02}.{rng.randint(1, 12):02}.20{rng.randint(18, 26)}"


def element(rng):
    """One element, with Cyrillic names, attributes and text."""
    kind = rng.randrange(8)
    n = rng.randint(1, 99999)
    if kind == 0:
        return (f'<Контрагент ИНН="{rng.randint(10**9, 10**10 - 1)}" '
                f'КПП="{rng.randint(10**8, 10**9 - 1)}" Наименование="{rng.choice(ORGS)}"/>')
    if kind == 1:
        return (f'<Адрес Индекс="{rng.randint(100000, 699999)}" Город="{rng.choice(CITIES)}">'
                f'{rng.choice(STREETS)}, д. {rng.randint(1, 120)}, оф. {rng.randint(1, 400)}</Адрес>')
    if kind == 2:
        qty = rng.randint(1, 500)
        price = rng.randint(100, 9999999) / 100
        return (f'<Строка НомСтр="{rng.randint(1, 300)}" ЕдИзм="{rng.choice(UNITS)}" '
                f'Количество="{qty}" Цена="{price:.2f}">{rng.choice(GOODS)}</Строка>')
    if kind == 3:
        return f'<Сумма Валюта="RUB" СтавкаНДС="20%">{rng.randint(100, 99999999) / 100:.2f}</Сумма>'
    if kind == 4:
        return f'<Ответственный Должность="Главный бухгалтер">{rng.choice(PEOPLE)}</Ответственный>'
    if kind == 5:
        return f'<Примечание>{rng.choice(NOTES).format(n=n, d=date(rng))}</Примечание>'
    if kind == 6:
        return f'<Документ Номер="{n}" Дата="{date(rng)}" Вид="Счёт-фактура">'
    return f'<Платёж Код="{n:05}" Дата="{date(rng)}">№ {n} — {rng.choice(ORGS)}</Платёж>'


# Characters without a form in Windows-1251, as real documents hold them: a currency sign,
# a tick, Chinese names of goods, an emoji (a surrogate pair in UTF-16).
UNMAPPED_ELEMENTS = [
    '<Сумма Валюта="₽">{p:.2f} ₽</Сумма>',
    '<Проверка Статус="✓">Сверено ✓ {d}</Проверка>',
    '<Товар Наименование="绿茶 «Лунцзин»" Страна="中国">Чай зелёный 茶, {n} кг</Товар>',
    '<Отзыв Оценка="👍">Спасибо за поставку 🙂 № {n}</Отзыв>',
    '<Цена Знак="₽" Курс="¥">{p:.2f} ₽ за 1 ¥</Цена>',
]


def unmapped_line(rng):
    """A line of elements with one element of characters Windows-1251 lacks among them."""
    while True:
        extra = rng.choice(UNMAPPED_ELEMENTS).format(
            p=rng.randint(100, 9999999) / 100, d=date(rng), n=rng.randint(1, 99999))
        text = line(rng)
        cut = text.index("<") if rng.random() < 0.5 else len(text)
        text = text[:cut] + extra + text[cut:]
        if len(text.encode()) <= 400:
            return text


def line(rng):
    """One line of 40 to 400 bytes, without its end."""
    while True:
        text = "  " * rng.randint(1, 4) + element(rng)
        while len(text.encode()) < 40 or (rng.random() < 0.25 and len(text.encode()) < 250):
            text += element(rng)
        if len(text.encode()) <= 400:
            return text


def short_line(rng):
    """Russian words of 28 to 50 bytes, about 41 on average, without the line end."""
    words = " ".join(ORGS + CITIES + PEOPLE + GOODS).replace("«", "").replace("»", "").split()
    while True:
        text = rng.choice(words)
        target = rng.randint(28, 50)
        while len(text.encode()) < target:
            text += " " + rng.choice(words)
        if len(text.encode()) <= 50:
            return text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("output")
    parser.add_argument("size_mib", type=float)
    shape = parser.add_mutually_exclusive_group()
    shape.add_argument("--one-line", action="store_true")
    shape.add_argument("--short-cyrillic", action="store_true")
    parser.add_argument("--unmapped-every", type=int, default=0, metavar="N")
    parser.add_argument("--seed", type=int, default=1251)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    # A pool of distinct lines, drawn from in seeded order: the file is as varied as real
    # data at a speed that makes hundreds of MiB in seconds.
    make = short_line if args.short_cyrillic else line
    pool = [make(rng).encode() for _ in range(20000)]
    # Drawn from a generator of their own, so that the other lines are those of the same seed
    # without the option.
    other = random.Random(args.seed + 1)
    unmapped = [unmapped_line(other).encode() for _ in range(2000)] if args.unmapped_every else []
    end = b"" if args.one_line else b"\n"
    target = int(args.size_mib * 1024 * 1024)
    with open(args.output, "wb") as out:
        head = '\ufeff<?xml version="1.0" encoding="UTF-8"?>'.encode() + end
        head += "<Файл ИдФайл=\"ON_NSCHFDOPPR\" ВерсФорм=\"5.01\">".encode() + end
        out.write(head)
        size = len(head)
        tail = "</Файл>".encode() + b"\n"
        batch = []
        lines = 0
        while size + len(tail) < target:
            piece = pool[rng.randrange(len(pool))] + end
            lines += 1
            if unmapped and lines % args.unmapped_every == 0:
                piece = unmapped[other.randrange(len(unmapped))] + end
            batch.append(piece)
            size += len(piece)
            if len(batch) == 4096:
                out.write(b"".join(batch))
                batch.clear()
        out.write(b"".join(batch))
        out.write(tail)


if __name__ == "__main__":
    main()
