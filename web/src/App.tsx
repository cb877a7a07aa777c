// The application shell. Its pages arrive later; for now it shows the product name.
export default function App() {
  return (
    <main className="shell">
      <h1 className="shell__name">ombrix</h1>
    </main>
  );
}
