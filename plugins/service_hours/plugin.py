"""利用者のサービス時間: a monthly limit of service hours per service user, the month's
planned hours against it, an Excel export, and a month check naming every user over it."""
import talvo.logic as logic
import talvo.ui as ui

TITLE = "利用者のサービス時間"

# Minutes of a record; times are always HH:MM, so SQL can read them by position.
_MINUTES = (
    '(CAST(substr("end", 1, 2) AS INTEGER) * 60 + CAST(substr("end", 4, 2) AS INTEGER))'
    " - (CAST(substr(start, 1, 2) AS INTEGER) * 60 + CAST(substr(start, 4, 2) AS INTEGER))"
)


class Limits:
    """The limits in the plugin's own table, and the month's planned minutes per user."""

    def __init__(self, db):
        self.db = db
        self.table = db.table_prefix + "limits"
        db.execute(
            f"CREATE TABLE IF NOT EXISTS {self.table} "
            "(user_code TEXT PRIMARY KEY, hours REAL NOT NULL CHECK (hours >= 0))"
        )

    def all(self):
        return {r["user_code"]: r["hours"] for r in self.db.query(f"SELECT user_code, hours FROM {self.table}")}

    def set(self, code, hours):
        self.db.execute(
            f"INSERT INTO {self.table} (user_code, hours) VALUES (?, ?) "
            "ON CONFLICT(user_code) DO UPDATE SET hours = excluded.hours",
            (code, hours),
        )

    def remove(self, code):
        self.db.execute(f"DELETE FROM {self.table} WHERE user_code = ?", (code,))

    def planned(self, year, month):
        first, last = logic.month_range(year, month)
        rows = self.db.query(
            f"SELECT user_code, SUM({_MINUTES}) AS minutes FROM records "
            "WHERE date BETWEEN ? AND ? GROUP BY user_code",
            (first, last),
        )
        return {r["user_code"]: r["minutes"] or 0 for r in rows}

    def over(self, year, month):
        """(code, name, minutes, limit hours) of each user over the limit, by code."""
        first, last = logic.month_range(year, month)
        # Totals first, so that the names are looked up once per user rather than per record.
        return self.db.query(
            "SELECT t.code AS code, COALESCE(u.name, t.name) AS name, t.minutes AS minutes, l.hours AS hours "
            f"FROM (SELECT user_code AS code, MAX(user_name) AS name, SUM({_MINUTES}) AS minutes FROM records "
            "      WHERE date BETWEEN ? AND ? GROUP BY user_code) t "
            f"JOIN {self.table} l ON l.user_code = t.code "
            "LEFT JOIN users u ON u.code = t.code "
            "WHERE t.minutes > l.hours * 60 ORDER BY t.code",
            (first, last),
        )


def hours_text(minutes):
    h, m = divmod(int(round(minutes)), 60)
    return f"{h}時間{m:02d}分" if m else f"{h}時間"


def limit_text(hours):
    return hours_text(hours * 60)


def month_check(db, year, month, rows=None, user_codes=None):
    lines = []
    for r in Limits(db).over(year, month):
        if user_codes is not None and r["code"] not in user_codes:
            continue
        lines.append(f"{r['name']}（{r['code']}）：予定 {hours_text(r['minutes'])}／上限 {limit_text(r['hours'])}")
    return lines


def table_rows(db, year, month):
    limits = Limits(db)
    planned = limits.planned(year, month)
    limit_of = limits.all()
    rows = []
    for p in logic.people(db, "users"):
        minutes = planned.get(p["code"], 0)
        limit = limit_of.get(p["code"])
        if limit is None:
            state = ""
        elif minutes > limit * 60:
            state = "上限を超えています"
        else:
            state = "上限内"
        rows.append([p["code"], p["name"], hours_text(minutes), "" if limit is None else limit_text(limit), state])
    return rows


def write_workbook(path, year, month, rows):
    from openpyxl import Workbook
    from openpyxl.styles import Alignment, Border, Font, Side
    from openpyxl.utils import get_column_letter

    wb = Workbook()
    ws = wb.active
    ws.title = f"{year}年{month}月"
    ws["A1"] = f"{TITLE}（{year}年{month}月）"
    ws["A1"].font = Font(name="Yu Gothic", size=14, bold=True)
    headers = ["コード", "利用者", "予定", "上限", "状態"]
    thin = Side(style="thin", color="808080")
    box = Border(left=thin, right=thin, top=thin, bottom=thin)
    for c, text in enumerate(headers, 1):
        cell = ws.cell(row=3, column=c, value=text)
        cell.font = Font(name="Yu Gothic", bold=True)
        cell.alignment = Alignment(horizontal="center")
        cell.border = box
    for r, row in enumerate(rows, 4):
        for c, value in enumerate(row, 1):
            cell = ws.cell(row=r, column=c, value=value)
            cell.font = Font(name="Yu Gothic", color="C00000" if row[4] == "上限を超えています" else "000000")
            cell.border = box
    for c, width in enumerate([10, 20, 14, 14, 20], 1):
        ws.column_dimensions[get_column_letter(c)].width = width
    wb.save(path)


class HoursWindow:
    def __init__(self, app, db):
        import datetime  # here, not at the top: plugins load before the main window's first paint

        self.db = db
        today = datetime.date.today()
        self.win = ui.Window(app, TITLE)
        pick = self.win.row()
        pick.label("年")
        self.year = pick.entry(str(today.year), 6)
        pick.label("月")
        self.month = pick.entry(str(today.month), 4)
        pick.button("表示", self.fill)
        pick.stretch()
        self.table = self.win.table(["コード", "利用者", "予定", "上限", "状態"], [80, 160, 110, 110, 140])
        edit = self.win.row()
        edit.label("選んだ利用者の月の上限（時間）")
        self.limit = edit.entry("", 8)
        edit.button("上限を登録", self.save_limit)
        edit.button("上限を消す", self.remove_limit)
        edit.stretch()
        out = self.win.row()
        out.button("Excelに書き出す", self.export)
        out.stretch()
        self.win.close_row()
        self.fill()
        self.win.show()

    def picked_month(self):
        try:
            year, month = int(self.year.text), int(self.month.text)
        except ValueError:
            year = month = 0
        if not (2000 <= year <= 2100 and 1 <= month <= 12):
            ui.warn(self.win, "年と月を数字で入れてください。")
            return None
        return year, month

    def fill(self):
        picked = self.picked_month()
        if picked:
            self.table.set_rows(table_rows(self.db, *picked))

    def selected_code(self):
        i = self.table.selected
        if i is None:
            ui.warn(self.win, "利用者を一覧から選んでください。")
            return None
        return self.table.rows[i][0]

    def save_limit(self):
        code = self.selected_code()
        if code is None:
            return
        try:
            hours = float(self.limit.text.strip())
        except ValueError:
            hours = -1
        if not 0 <= hours <= 744:
            ui.warn(self.win, "上限は0から744までの時間数で入れてください。")
            return
        Limits(self.db).set(code, hours)
        self.fill()
        self.win.status("上限を登録しました")

    def remove_limit(self):
        code = self.selected_code()
        if code is not None:
            Limits(self.db).remove(code)
            self.fill()
            self.win.status("上限を消しました")

    def export(self):
        picked = self.picked_month()
        if not picked:
            return
        year, month = picked
        path = ui.save_file_dialog(self.win, "Excelに書き出す", f"サービス時間_{year}年{month}月.xlsx")
        if path is None:
            return
        write_workbook(path, year, month, table_rows(self.db, year, month))
        ui.open_file(path)


def register(api):
    db = api.db
    Limits(db)
    api.add_menu(TITLE, lambda app: HoursWindow(app, db))
    api.add_month_check(month_check)
