// The wide-layout query the workspace and its panels share.
import { useMediaQuery, WIDE_QUERY } from '../design-system';
export const useWide = () => useMediaQuery(WIDE_QUERY);
