// The graph view and the local graph panel, loaded when first shown: the
// renderer and the layout are a large share of the page's script.
import { useEffect, useState } from 'preact/hooks';
import type { FunctionComponent } from 'preact';
import { errorText } from '../bridge';

function lazy(load: () => Promise<FunctionComponent>): FunctionComponent {
  let loaded: Promise<FunctionComponent> | null = null;
  return function Lazy() {
    const [View, setView] = useState<FunctionComponent | null>(null);
    const [error, setError] = useState('');
    useEffect(() => {
      loaded ??= load();
      loaded.then((v) => setView(() => v), (e) => { loaded = null; setError(`The graph could not be loaded: ${errorText(e)}`); });
    }, []);
    if (View) return <View />;
    return error ? <p class="error-inline" role="alert">{error}</p> : <p class="muted pad">Loading the graph…</p>;
  };
}

export const LazyGraphView = lazy(() => import('./graph_view').then((m) => m.GraphView));
export const LazyLocalGraph = lazy(() => import('./local_graph').then((m) => m.LocalGraphPanel));
