import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { csvCell, DataTable, rowWindow, toCsv, type Column } from "./DataTable";

afterEach(cleanup);

interface Row {
  name: string;
  count: number;
}
const columns: Column<Row>[] = [
  { key: "name", header: "Name", sortable: true },
  { key: "count", header: "Count", sortable: true },
];
const rows: Row[] = [
  { name: "b", count: 10 },
  { name: "a", count: 9 },
  { name: "c", count: 100 },
];
const names = () => screen.getAllByTestId("data-table-row").map((r) => within(r).getAllByRole("cell")[0].textContent);

describe("DataTable", () => {
  it("sorts by a header button, numbers as numbers, and marks aria-sort", () => {
    render(<DataTable columns={columns} rows={rows} rowKey={(r) => r.name} />);
    fireEvent.click(screen.getByRole("button", { name: /Count/ }));
    expect(names()).toEqual(["a", "b", "c"]);
    fireEvent.click(screen.getByRole("button", { name: /Count/ }));
    expect(names()).toEqual(["c", "b", "a"]);
    expect(screen.getByRole("columnheader", { name: /Count/ }).getAttribute("aria-sort")).toBe("descending");
    expect(screen.getByRole("columnheader", { name: /Name/ }).getAttribute("aria-sort")).toBe("none");
  });

  it("moves the row focus with the arrow keys and opens a row with Enter", () => {
    const open = vi.fn();
    render(<DataTable columns={columns} rows={rows} rowKey={(r) => r.name} onOpen={open} />);
    const [first, second] = screen.getAllByTestId("data-table-row");
    first.focus();
    fireEvent.keyDown(first, { key: "ArrowDown" });
    expect(document.activeElement).toBe(second);
    fireEvent.keyDown(second, { key: "Enter" });
    expect(open).toHaveBeenCalledWith(rows[1]);
  });

  it("shows the empty state it is given", () => {
    render(<DataTable columns={columns} rows={[]} rowKey={(r) => r.name} empty="No runs yet." />);
    expect(screen.getByText("No runs yet.")).toBeTruthy();
  });

  it("copies CSV that a spreadsheet shows as text", () => {
    expect(["=1+1", "-2", "@x", 'a,"b"', "plain"].map(csvCell)).toEqual(["'=1+1", "'-2", "'@x", '"a,""b"""', "plain"]);
    expect(toCsv(columns, rows.slice(0, 1))).toBe("Name,Count\nb,10");
  });
});

describe("the rows a virtual table puts in the page", () => {
  it.each([
    // count, scrolled to, view height, row height -> first and past-the-last row drawn
    [10_000, 0, 800, 40, 0, 32],
    [10_000, 40_000, 800, 40, 988, 1032],
    [10_000, 399_200, 800, 40, 9968, 10_000],
    [10_000, 999_999, 800, 40, 10_000, 10_000],
    [5, 0, 800, 40, 0, 5],
    [100, 0, 0, 0, 0, 13],
  ])("%i rows at %i px in %i px, %i px each: rows %i to %i", (count, top, height, rowHeight, start, end) => {
    expect(rowWindow(count, top, height, rowHeight)).toEqual({ start, end });
  });
});
