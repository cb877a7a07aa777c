import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, useLocation } from "react-router";
import { FilterBar } from "./FilterBar";

afterEach(cleanup);

function Where() {
  const loc = useLocation();
  return <output data-testid="where">{loc.search}</output>;
}

describe("FilterBar", () => {
  it("reads its fields from the query, writes them back and clears only its own keys", () => {
    render(
      <MemoryRouter initialEntries={["/runs?env=staging&page=2"]}>
        <FilterBar fields={[
          { name: "q", label: "Search" },
          { name: "env", label: "Environment", type: "select", options: [{ value: "staging", label: "staging" }, { value: "prod", label: "prod" }] },
        ]} />
        <Where />
      </MemoryRouter>,
    );
    expect((screen.getByTestId("filter-env") as HTMLSelectElement).value).toBe("staging");
    fireEvent.change(screen.getByTestId("filter-q"), { target: { value: "login spec" } });
    fireEvent.change(screen.getByTestId("filter-env"), { target: { value: "prod" } });
    expect(screen.getByTestId("where").textContent).toBe("?env=prod&page=2&q=login+spec");
    fireEvent.keyDown(document.body, { key: "/" });
    expect(document.activeElement).toBe(screen.getByTestId("filter-q"));
    fireEvent.click(screen.getByRole("button", { name: "Clear filters" }));
    expect(screen.getByTestId("where").textContent).toBe("?page=2");
  });

  it("keeps both of two dates changed before the page renders again", () => {
    render(
      <MemoryRouter initialEntries={["/runs?env=staging"]}>
        <FilterBar fields={[{ name: "from", label: "From", type: "date" }, { name: "to", label: "To", type: "date" }]} />
        <Where />
      </MemoryRouter>,
    );
    act(() => {
      fireEvent.change(screen.getByTestId("filter-from"), { target: { value: "2026-12-01" } });
      fireEvent.change(screen.getByTestId("filter-to"), { target: { value: "2026-12-03" } });
    });
    expect(screen.getByTestId("where").textContent).toBe("?env=staging&from=2026-12-01&to=2026-12-03");
  });
});
