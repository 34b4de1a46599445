// Placeholder root until the workspace views land on this foundation.
export function App() {
  return <div className="pm-app h-full">Pelmora</div>;
}
