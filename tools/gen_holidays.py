#!/usr/bin/env python3
"""Writes share/talvo/holidays.csv: Japanese public holidays for a range of years.

Usage: tools/gen_holidays.py [FIRST_YEAR LAST_YEAR]   (default 2020 2040)

Rules of the Act on National Holidays as they stand since 2020: fixed days,
Happy Monday days, the equinox days (the usual approximation formula, valid
1980-2099), substitute holidays for a holiday on a Sunday, and citizens'
holidays on a weekday between two holidays. The moved days of the 2020 and
2021 Olympic years are special-cased.
"""
import datetime as dt
import math
import pathlib
import sys

MOVED = {
    2020: {"海の日": (7, 23), "スポーツの日": (7, 24), "山の日": (8, 10)},
    2021: {"海の日": (7, 22), "スポーツの日": (7, 23), "山の日": (8, 8)},
}


def nth_monday(year, month, n):
    first = dt.date(year, month, 1)
    offset = (0 - first.weekday()) % 7  # Monday is weekday 0
    return first + dt.timedelta(days=offset + 7 * (n - 1))


def vernal_equinox(year):
    return dt.date(year, 3, math.floor(20.8431 + 0.242194 * (year - 1980) - math.floor((year - 1980) / 4)))


def autumnal_equinox(year):
    return dt.date(year, 9, math.floor(23.2488 + 0.242194 * (year - 1980) - math.floor((year - 1980) / 4)))


def base_holidays(year):
    moved = MOVED.get(year, {})

    def day(name, default):
        if name in moved:
            return dt.date(year, *moved[name])
        return default

    days = {
        dt.date(year, 1, 1): "元日",
        nth_monday(year, 1, 2): "成人の日",
        dt.date(year, 2, 11): "建国記念の日",
        dt.date(year, 2, 23): "天皇誕生日",
        vernal_equinox(year): "春分の日",
        dt.date(year, 4, 29): "昭和の日",
        dt.date(year, 5, 3): "憲法記念日",
        dt.date(year, 5, 4): "みどりの日",
        dt.date(year, 5, 5): "こどもの日",
        day("海の日", nth_monday(year, 7, 3)): "海の日",
        day("山の日", dt.date(year, 8, 11)): "山の日",
        nth_monday(year, 9, 3): "敬老の日",
        autumnal_equinox(year): "秋分の日",
        day("スポーツの日", nth_monday(year, 10, 2)): "スポーツの日",
        dt.date(year, 11, 3): "文化の日",
        dt.date(year, 11, 23): "勤労感謝の日",
    }
    return days


def holidays(year):
    days = base_holidays(year)
    # Citizens' holiday: a day that is not a holiday itself, between two holidays.
    for d in sorted(days):
        between = d + dt.timedelta(days=1)
        if between not in days and between + dt.timedelta(days=1) in days and between.weekday() != 6:
            days[between] = "国民の休日"
    # Substitute holiday: the first following day that is not a holiday.
    for d in sorted(list(days)):
        if d.weekday() == 6:
            sub = d + dt.timedelta(days=1)
            while sub in days:
                sub += dt.timedelta(days=1)
            days[sub] = "振替休日"
    return dict(sorted(days.items()))


def main(argv):
    first, last = (int(argv[1]), int(argv[2])) if len(argv) == 3 else (2020, 2040)
    out = pathlib.Path(__file__).resolve().parent.parent / "share" / "talvo" / "holidays.csv"
    lines = [f"# 日本の祝日 {first}-{last}（tools/gen_holidays.py で生成）"]
    for year in range(first, last + 1):
        for d, name in holidays(year).items():
            lines.append(f"{d.isoformat()},{name}")
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text("\n".join(lines) + "\n", encoding="utf-8")
    print(f"{out}: {len(lines) - 1} holidays")


if __name__ == "__main__":
    main(sys.argv)
